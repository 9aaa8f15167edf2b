#!/usr/bin/env bash
# Soak test, not run by CI: several minutes of mixed traffic through several servers of the
# built program, every byte checked, with the program's memory and open descriptors sampled.
#
#   bench/soak.sh [SECONDS] [--servers N] [--ipv6 N] [--seed N] [--cases ROW,...]
#                 [--build-dir DIR]
#
# SECONDS defaults to 300; --cases runs only the cases of those rows of the table. The last
# --ipv6 servers (a third of them unless given; none on a machine without ::1) forward to a
# remote end on ::1 and their clients connect to [::1]. Exit status 1 when any case failed
# (each failure is printed with its case and server as it happens), when the program died, or
# when it did not end on SIGTERM.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

seconds=300
servers=6
ipv6=""
pass=()
builddir=build-bench
while [ $# -gt 0 ]; do
    case "$1" in
        --servers) servers="$2"; shift ;;
        --ipv6) ipv6="$2"; shift ;;
        --seed) pass+=(--seed "$2"); shift ;;
        --cases) pass+=(--cases "$2"); shift ;;
        --build-dir) builddir="$2"; shift ;;
        [0-9]*) seconds="$1" ;;
        *) echo "usage: bench/soak.sh [SECONDS] [--servers N] [--ipv6 N] [--seed N] [--cases ROW,...] [--build-dir DIR]" >&2; exit 2 ;;
    esac
    shift
done

install_packages "${build_packages[@]}"
cmake_build "$builddir" --keep-config -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_TESTS=OFF \
    -- TarnixDNS tarnix-bench tarnix-soak

# Two runs of consecutive ports that nothing holds on 127.0.0.1 nor on ::1, outside the
# system's ephemeral range (so no client connection takes one), chosen afresh: the program's
# local ports and the remote ends.
free=$("$builddir/bench/tarnix-bench" free-ports "$servers" "$servers") ||
    { echo "FAILED: $free" >&2; exit 1; }
read -r local_base remote_base <<<"$(sed -n 's/^ports=//p' <<<"$free")"
if [ "$(sed -n 's/^ipv6=//p' <<<"$free")" != yes ]; then
    [ "${ipv6:-0}" -eq 0 ] || { echo "FAILED: --ipv6 on a machine without ::1" >&2; exit 1; }
    ipv6=0
fi
ipv6=${ipv6:-$((servers / 3))}
first6=$((servers - ipv6))  # the servers from this one on go over ::1

work=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The program in a folder of its own; the first server's monitor window is shown.
for i in $(seq 0 $((servers - 1))); do
    remote_ip=127.0.0.1
    [ "$i" -ge "$first6" ] && remote_ip=::1
    echo "$((local_base + i)) $remote_ip $((remote_base + i)) 1 $((i == 0 ? 1 : 0))"
done | program_copy "$work" "$builddir/TarnixDNS"
(cd "$work" && QT_QPA_PLATFORM=offscreen exec ./TarnixDNS >"$work/log" 2>&1) &
pid=$!
ports=()
for i in $(seq 0 $((servers - 1))); do ports+=($((local_base + i))); done
"$builddir/bench/tarnix-bench" wait-listen "${ports[@]}" >/dev/null ||
    { echo "FAILED: the program's ports did not open" >&2; exit 1; }
if [ "$ipv6" -gt 0 ] && ! "$builddir/bench/tarnix-bench" wait-listen "${ports[@]:$first6}" \
    --host ::1 --timeout-ms 3000 >/dev/null; then
    echo "FAILED: the program listens on its ports of 0.0.0.0 but not of ::1 (a build without" \
        "IPv6 listening); --ipv6 0 soaks over IPv4 only" >&2
    exit 1
fi

echo "Soaking $servers servers of TarnixDNS ($ipv6 over ::1) for $seconds s..." >&2
status=0
"$builddir/bench/tarnix-soak" --pid "$pid" --to "$local_base" --at "$remote_base" \
    --servers "$servers" --ipv6 "$ipv6" --seconds "$seconds" "${pass[@]}" || status=1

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
