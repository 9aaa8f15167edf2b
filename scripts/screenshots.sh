#!/usr/bin/env bash
# Takes the README's pictures of the current program: TarnixDNS under the xfwm4 window manager
# on a virtual X server, driven with xdotool through a first use (start a server from the menu,
# forward a web page, close its monitor window, open the setup), captured with ImageMagick.
#
#   scripts/screenshots.sh [--build-dir DIR]
#
# Writes docs/images/*.png. Uses ports 8080 (the program) and 8000 (a local web server).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

builddir=build
if [ "${1:-}" = "--build-dir" ]; then
    builddir="$2"
fi

install_packages "${screenshot_packages[@]}"
cmake_build "$builddir" --keep-config -DCMAKE_BUILD_TYPE=Release -DTARNIX_TESTS=OFF -- TarnixDNS

out=docs/images
local_port=8080
web_port=8000
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    stop_xvfb
    rm -rf "$work"
}
trap cleanup EXIT

start_xvfb 1024x700x24 || { echo "Xvfb could not be started" >&2; exit 1; }
dbus-run-session -- xfwm4 --compositor=off >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
done

mkdir -p "$work/site"
printf '<html><body>Hello from the web server behind TarnixDNS</body></html>\n' \
    >"$work/site/index.html"
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/site" \
    >/dev/null 2>&1 &
pids+=($!)

echo "$local_port localhost $web_port 0 0" | program_copy "$work/app" "$builddir/TarnixDNS"
"$work/app/TarnixDNS" &
program=$!
pids+=("$program")

# The outer rectangle of a window, its window manager frame included: "x y width height".
outer() {
    local info x y w h left=0 right=0 top=0 bottom=0 extents
    info=$(xwininfo -id "$1")
    x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$info")
    w=$(awk '/Width:/ {print $NF}' <<<"$info")
    h=$(awk '/Height:/ {print $NF}' <<<"$info")
    extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | grep -o '[0-9, ]*$' || true)
    if [ -n "$extents" ]; then
        IFS=', ' read -r left right top bottom <<<"$extents"
    fi
    echo $((x - left)) $((y - top)) $((w + left + right)) $((h + top + bottom))
}

# Saves the smallest rectangle holding the given windows as docs/images/NAME.png.
shot() {
    local name=$1 x0=100000 y0=100000 x1=0 y1=0 x y w h id
    shift
    sleep 0.7
    for id in "$@"; do
        read -r x y w h < <(outer "$id")
        ((x < x0)) && x0=$x
        ((y < y0)) && y0=$y
        ((x + w > x1)) && x1=$((x + w))
        ((y + h > y1)) && y1=$((y + h))
    done
    import -silent -window root -crop "$((x1 - x0))x$((y1 - y0))+$x0+$y0" +repage -strip \
        "$out/$name.png"
    echo "$out/$name.png"
}

# The visible window of the program whose title matches.
window() {
    xdotool search --all --sync --onlyvisible --pid "$program" --name "$1" | head -1
}

# The program's popup menu, once it is open.
popup() {
    local id
    for _ in $(seq 50); do
        id=$(xdotool search --onlyvisible --class TarnixDNS | grep -vx "$strip" | head -1 || true)
        [ -n "$id" ] && echo "$id" && return
        sleep 0.1
    done
    echo "the popup menu did not open" >&2
    return 1
}

mkdir -p "$out"
splash=$(xdotool search --all --sync --onlyvisible --pid "$program" --class TarnixDNS | head -1)
sleep 1.5
shot splash "$splash"

strip=$(window '^Tarnix 2 DDNS')
sleep 0.5
xdotool mousemove --window "$strip" 60 20 click 3
shot menu "$strip" "$(popup)"

xdotool key Down Return
restart=$(window '^Restart\?$')
shot restart "$restart"
xdotool windowactivate --sync "$restart" key s

monitor=$(window "^$local_port -> localhost $web_port\$")
curl -s "http://127.0.0.1:$local_port/" >/dev/null
sleep 1
shot monitor "$monitor"

xdotool windowactivate --sync "$monitor" key alt+F4
close=$(window '^Close\?$')
shot close "$close"
xdotool windowactivate --sync "$close" key h
xdotool windowactivate --sync "$strip"
shot status "$strip"

xdotool mousemove --window "$strip" 60 20 click 3
popup >/dev/null
xdotool key Up Return
setup=$(window '^Setup$')
shot setup "$setup"
