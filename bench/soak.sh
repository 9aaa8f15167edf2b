#!/usr/bin/env bash
# Soak test, not run by CI: several minutes of mixed traffic through several servers of the
# built program, every byte checked, with the program's memory and open descriptors sampled.
#
#   bench/soak.sh [SECONDS] [--servers N] [--seed N] [--cases ROW,...] [--build-dir DIR]
#
# SECONDS defaults to 300; --cases runs only the cases of those rows of the table. Exit status 1 when any case failed (each failure is printed with its
# case and server as it happens), when the program died, or when it did not end on SIGTERM.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

seconds=300
servers=6
pass=()
builddir=build-bench
while [ $# -gt 0 ]; do
    case "$1" in
        --servers) servers="$2"; shift ;;
        --seed) pass+=(--seed "$2"); shift ;;
        --cases) pass+=(--cases "$2"); shift ;;
        --build-dir) builddir="$2"; shift ;;
        [0-9]*) seconds="$1" ;;
        *) echo "usage: bench/soak.sh [SECONDS] [--servers N] [--seed N] [--cases ROW,...] [--build-dir DIR]" >&2; exit 2 ;;
    esac
    shift
done

install_packages "${build_packages[@]}"
cmake_build "$builddir" --keep-config -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_TESTS=OFF \
    -- TarnixDNS tarnix-bench tarnix-soak

# Two runs of consecutive ports that nothing holds, outside the system's ephemeral range (so
# no client connection takes one), chosen afresh: the program's local ports and the remote ends.
free=$("$builddir/bench/tarnix-bench" free-ports "$servers" "$servers") ||
    { echo "FAILED: $free" >&2; exit 1; }
read -r local_base remote_base <<<"$(sed -n 's/^ports=//p' <<<"$free")"

work=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The program in a folder of its own; the first server's monitor window is shown.
for i in $(seq 0 $((servers - 1))); do
    echo "$((local_base + i)) 127.0.0.1 $((remote_base + i)) 1 $((i == 0 ? 1 : 0))"
done | program_copy "$work" "$builddir/TarnixDNS"
(cd "$work" && QT_QPA_PLATFORM=offscreen exec ./TarnixDNS >"$work/log" 2>&1) &
pid=$!
ports=()
for i in $(seq 0 $((servers - 1))); do ports+=($((local_base + i))); done
"$builddir/bench/tarnix-bench" wait-listen "${ports[@]}" >/dev/null ||
    { echo "FAILED: the program's ports did not open" >&2; exit 1; }

echo "Soaking $servers servers of TarnixDNS for $seconds s..." >&2
status=0
"$builddir/bench/tarnix-soak" --pid "$pid" --to "$local_base" --at "$remote_base" \
    --servers "$servers" --seconds "$seconds" "${pass[@]}" || status=1

# It ends on SIGTERM as when its status window is closed.
kill -TERM "$pid"
for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    echo "FAILED: the program did not end within 5 s of SIGTERM" >&2
    status=1
else
    wait "$pid" || { echo "FAILED: the program ended with status $?" >&2; status=1; }
    pid=""
fi
exit $status
