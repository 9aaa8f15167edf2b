# shellcheck shell=bash disable=SC2034
# Shared by the project's scripts; sourced, not run:
#
#   source "$(dirname "$0")/scripts/lib.sh"    (or ../scripts/lib.sh from a subfolder)
#
# Changes into the project's top folder, so every path below is relative to it.
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

# Debian packages per job. Every job that builds the program starts from build_packages, so
# the same job always installs the same packages.
build_packages=(build-essential cmake qt6-base-dev libgl-dev libxcb1-dev fonts-liberation)
# bench/run.sh: the peers it measures against (nginx with its stream module), and a virtual X
# server for the program.
bench_packages=("${build_packages[@]}" socat rinetd redir haproxy nginx libnginx-mod-stream xvfb)
# test.sh: GoogleTest, the tools the tests drive, and the benchmark's smoke test.
test_packages=("${bench_packages[@]}" libgtest-dev netcat-openbsd python3 desktop-file-utils)
# fuzz/run.sh: clang with libFuzzer and the sanitizers' runtime.
fuzz_packages=("${build_packages[@]}" clang libclang-rt-14-dev)
# scripts/screenshots.sh: a window manager on a virtual X server, driven and captured.
screenshot_packages=("${build_packages[@]}" xvfb xfwm4 dbus-daemon xdotool x11-utils imagemagick
    curl python3)
# bench/bench_chart.sh: draws from a benchmark's output, builds nothing.
chart_packages=(gnuplot-nox fonts-liberation)

# install_packages PACKAGE...: installs those that are missing, with apt-get.
install_packages() {
    local missing=() pkg sudo=""
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# cmake_build DIR [--keep-config] [CMAKE-FLAG...] [-- TARGET...]: configures DIR with the flags and
# builds the targets, or every target. With --keep-config a folder that is configured already
# keeps its own flags (a script building in another script's folder). Build output goes to
# stderr, so a script's own output stays clean; TARNIX_JOBS sets the parallel jobs (all cores).
cmake_build() {
    local dir=$1 flags=() targets=()
    shift
    if [ "${1:-}" = --keep-config ]; then
        shift
        [ -f "$dir/CMakeCache.txt" ] && while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
    fi
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        flags+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    targets=("$@")
    cmake -S . -B "$dir" "${flags[@]}" >/dev/null
    cmake --build "$dir" -j"${TARNIX_JOBS:-$(nproc)}" ${targets[@]+--target "${targets[@]}"} >&2
}

# server_list: a server list file on stdout, its lines ending in CR LF, from lines
# "LOCAL-PORT REMOTE-IP REMOTE-PORT RUN VISIBLE" on stdin, one per server.
server_list() {
    local lines=() line n=0 local_port remote_ip remote_port run visible
    while read -r line; do
        [ -n "$line" ] && lines+=("$line")
    done
    printf '[server]\r\ncount=%d\r\n' "${#lines[@]}"
    for line in "${lines[@]}"; do
        read -r local_port remote_ip remote_port run visible <<<"$line"
        n=$((n + 1))
        printf '[server%d]\r\nLocalPort=%s\r\nRemoteIp=%s\r\nRemotePort=%s\r\nrun=%s\r\nvisible=%s\r\n' \
            "$n" "$local_port" "$remote_ip" "$remote_port" "$run" "$visible"
    done
}

# program_copy FOLDER PROGRAM: PROGRAM copied into FOLDER beside a server list of its own, made
# by server_list from stdin. The program reads the list beside its executable.
program_copy() {
    mkdir -p "$1"
    cp "$2" "$1/TarnixDNS"
    server_list >"$1/TarnixDNS.ini"
}

# start_xvfb [SCREEN]: a virtual X server on a free display (SCREEN defaults to 1280x1024x24);
# exports DISPLAY and keeps the server's pid in xvfb_pid. Fails when Xvfb can't be started.
xvfb_pid=""
start_xvfb() {
    local number
    number=$(mktemp)
    command -v Xvfb >/dev/null || { rm -f "$number"; return 1; }
    Xvfb -displayfd 3 -screen 0 "${1:-1280x1024x24}" -nolisten tcp 3>"$number" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$number" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -s "$number" ]; then
        DISPLAY=":$(head -1 "$number")"
        export DISPLAY
        rm -f "$number"
        return 0
    fi
    rm -f "$number"
    stop_xvfb
    return 1
}

# stop_xvfb: ends the server start_xvfb started, if any.
stop_xvfb() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=""
    fi
}
