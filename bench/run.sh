#!/usr/bin/env bash
# Measures TarnixDNS against direct loopback, socat, rinetd, redir, haproxy and nginx on
# 127.0.0.1 and prints a Markdown table plus one line of ratios against the best peer of each
# figure; then the main figures over ::1 of TarnixDNS, direct loopback and the peers that
# forward over IPv6, beside their figures over 127.0.0.1.
#
#   bench/run.sh [--quick] [--build-dir DIR]
#
# --quick: small sizes, about a minute; fails unless every figure is produced and every byte
# of ours and of direct loopback checked out. It asserts no speed. A peer's figure that failed
# or lost bytes is reported under the tables, as is a program that does not listen on ::1 (which
# fails a full run).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

quick=0
builddir=build-bench
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=1 ;;
        --build-dir) builddir="$2"; shift ;;
        *) echo "usage: bench/run.sh [--quick] [--build-dir DIR]" >&2; exit 2 ;;
    esac
    shift
done

# The peers' packages may start their system service as they are installed; the benchmark runs
# instances of its own, so a service that this run's install brought in is stopped again.
fresh_services=()
for service in nginx haproxy; do
    dpkg-query -W -f='${Status}' "$service" 2>/dev/null | grep -q "install ok installed" ||
        fresh_services+=("$service")
done
install_packages "${bench_packages[@]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
for service in "${fresh_services[@]}"; do
    $sudo service "$service" stop >/dev/null 2>&1 || true
done
nginx_stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
for peer in socat rinetd redir haproxy nginx; do
    command -v "$peer" >/dev/null || { echo "FAILED: $peer is not installed" >&2; exit 1; }
done
[ -f "$nginx_stream_module" ] ||
    { echo "FAILED: nginx's stream module $nginx_stream_module is not installed" >&2; exit 1; }
cmake_build "$builddir" --keep-config -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_TESTS=OFF \
    -- TarnixDNS tarnix-bench tarnix_slowlookup
program="$PWD/$builddir/TarnixDNS"
tool="$PWD/$builddir/bench/tarnix-bench"
slow_lookup="$PWD/$builddir/libtarnix_slowlookup.so"

if [ $quick -eq 1 ]; then
    bulk_bytes=20000000 bulk_runs=3 rtt_count=500 rtt_seconds=1 session_count=100
    session_seconds=0.5 slow_bytes=$((32 * 1048576)) slow_seconds=0.5 busy_count=100
    busy_seconds=1 parallel_bytes=1000000 idle_seconds=1
else
    bulk_bytes=2000000000 bulk_runs=3 rtt_count=20000 rtt_seconds=5 session_count=20000
    session_seconds=3 slow_bytes=$((512 * 1048576)) slow_seconds=3 busy_count=2000
    busy_seconds=5 parallel_bytes=100000000 idle_seconds=3
fi
parallel_sessions=20
burst_bytes=$((2 * 1048576)) burst_seconds=3
[ $quick -eq 1 ] && burst_seconds=1
scale_servers=100
splash_seconds=13  # the program's start-up splash runs its own timer until then
cpus=$(nproc)

# Runs of consecutive ports that nothing holds on 127.0.0.1 nor on ::1, outside the system's
# ephemeral range (so no client connection takes one while it is not listened on), chosen
# afresh by tarnix-bench: the remote ends (main, second, parallel ones; over ::1 the main one),
# the idle instances' local ports (100 and one), the lookup figure's, then each forwarder's
# (main, second, parallel ones, the fresh one's) and one main port per forwarder over ::1.
parallel_offset=2 fresh_offset=$((2 + parallel_sessions))
column_ports=$((fresh_offset + 1))
columns4=(socat socat_b rinetd redir haproxy nginx tarnix visible)
columns6=(socat_b6 rinetd6 haproxy6 nginx6 tarnix6)
sizes=($((2 + parallel_sessions)) $((scale_servers + 1)) $((scale_servers + 1)) 2 2)
for _ in "${columns4[@]}"; do sizes+=("$column_ports"); done
for _ in "${columns6[@]}"; do sizes+=(1); done
free=$("$tool" free-ports "${sizes[@]}") || { echo "FAILED: $free" >&2; exit 1; }
read -r -a firsts <<<"$(sed -n 's/^ports=//p' <<<"$free")"
read -r remote_main scale_tarnix scale_rinetd lookup_tarnix lookup_visible <<<"${firsts[*]:0:5}"
declare -A base  # each forwarder's first local port
i=5
for c in "${columns4[@]}" "${columns6[@]}"; do
    base[$c]=${firsts[i]}
    i=$((i + 1))
done
remote_second=$((remote_main + 1)) remote_parallel=$((remote_main + parallel_offset))
has_ipv6=$(sed -n 's/^ipv6=//p' <<<"$free")
host=127.0.0.1  # where the clients connect and the remote ends listen; ::1 for the IPv6 rows

work=$(mktemp -d)
pids=()
stop_all() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    done
    pids=()
}
cleanup() {
    stop_all
    stop_xvfb
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The program's display: a virtual X server when one is installed, else offscreen.
if start_xvfb 1280x1024x24; then
    display_mode=Xvfb
    export QT_QPA_PLATFORM=xcb
else
    display_mode=offscreen
    export QT_QPA_PLATFORM=offscreen
fi

declare -A result
failures=()
notes=()  # peers' figures that failed or lost bytes, rows left out

peers=(socat socat_b rinetd redir haproxy nginx)
peers6=(socat_b6 rinetd6 haproxy6 nginx6)
is_peer() { [[ " ${peers[*]} ${peers6[*]} " == *" $1 "* ]]; }

# fig COLUMN NAME FIGURE OPTIONS...: runs one figure; keeps its values as result[COLUMN.NAME.key].
# A peer's figure that fails or loses bytes is a note; ours or direct loopback's a failure.
fig() {
    local column=$1 name=$2 output status=0
    shift 2
    output=$("$@" 2>&1) || status=$?
    if [ $status -ne 0 ]; then
        local what
        what="$column $name: $(echo "$output" | tr '\n' ' ')"
        if is_peer "$column"; then notes+=("$what"); else failures+=("$what"); fi
    fi
    local line
    while IFS= read -r line; do
        [[ $line == *=* ]] && result[$column.$name.${line%%=*}]=${line#*=}
    done <<<"$output"
}

bracketed() {  # host: an IPv6 address in brackets
    if [[ $1 == *:* ]]; then echo "[$1]"; else echo "$1"; fi
}
hostport() {  # host port
    echo "$(bracketed "$1"):$2"
}

# Forwarders, listening and connecting at $host. Each start_* adds the mappings "local remote"
# read from stdin (start_socat and start_redir: one, from their arguments) and leaves its
# process in last_pid and its log file in last_log (none: its errors go to stderr).
# Configuration, pid and log files go to the temporary folder.
start_socat() {  # local remote [socat options]
    local local_port=$1 remote=$2 listen=TCP-LISTEN connect=TCP
    shift 2
    [[ $host == *:* ]] && listen=TCP6-LISTEN connect=TCP6
    socat "$@" "$listen:$local_port,bind=$(bracketed "$host"),reuseaddr,fork" \
        "$connect:$(hostport "$host" "$remote")" &
    pids+=($!)
    last_pid=$! last_log=""
}

start_redir() {  # local remote: IPv4 only (redir 3.3 takes no IPv6 address)
    redir -n -l err "$host:$1" "$host:$2" 2>>"$work/redir.log" &
    pids+=($!)
    last_pid=$! last_log="$work/redir.log"
}

mappings() {  # local_base: the main, second and parallel mappings as "local remote" lines
    local local_base=$1 i
    echo "$local_base $remote_main"
    echo "$((local_base + 1)) $remote_second"
    for i in $(seq 0 $((parallel_sessions - 1))); do
        echo "$((local_base + parallel_offset + i)) $((remote_parallel + i))"
    done
}

start_rinetd() {  # name, then "local remote" lines on stdin
    local conf="$work/$1.conf" local_port remote
    : >"$conf"
    while read -r local_port remote; do
        echo "$host $local_port $host $remote" >>"$conf"
    done
    rinetd -f -c "$conf" &
    pids+=($!)
    last_pid=$! last_log=""
}

# A thread per processor, TCP mode, a listen section per mapping; in the foreground.
start_haproxy() {  # name, then "local remote" lines on stdin
    local conf="$work/$1.haproxy.cfg" local_port remote
    printf '%s\n' global "    nbthread $cpus" defaults "    mode tcp" "    timeout connect 20s" \
        "    timeout client 1h" "    timeout server 1h" >"$conf"
    while read -r local_port remote; do
        printf 'listen mapping%s\n    bind %s\n    server remote %s\n' "$local_port" \
            "$(hostport "$host" "$local_port")" "$(hostport "$host" "$remote")" >>"$conf"
    done
    haproxy -db -f "$conf" >>"$work/$1.haproxy.log" 2>&1 &
    pids+=($!)
    last_pid=$! last_log="$work/$1.haproxy.log"
}

# The stream module, a worker per processor, a server per mapping; not a daemon, every path in
# its folder.
start_nginx() {  # name, then "local remote" lines on stdin
    local folder="$work/$1.nginx" local_port remote
    mkdir -p "$folder"
    {
        echo "load_module $nginx_stream_module;"
        echo "daemon off;"
        echo "worker_processes $cpus;"
        echo "pid $folder/nginx.pid;"
        echo "error_log $folder/error.log;"
        echo "events { worker_connections 1024; }"
        echo "stream {"
        while read -r local_port remote; do
            echo "    server { listen $(hostport "$host" "$local_port"); proxy_pass $(hostport "$host" "$remote"); }"
        done
        echo "}"
    } >"$folder/nginx.conf"
    nginx -p "$folder" -c "$folder/nginx.conf" -e "$folder/error.log" &
    pids+=($!)
    last_pid=$! last_log="$folder/error.log"
}

start_tarnix() {  # name visible-first, then "local remote [remote host]" lines on stdin
    local folder="$work/$1" visible=$2 local_port remote remote_host
    while read -r local_port remote remote_host; do
        echo "$local_port ${remote_host:-$host} $remote 1 $visible"
        visible=0
    done | program_copy "$folder" "$program"
    (cd "$folder" && exec ./TarnixDNS >"$folder/log" 2>&1) &
    pids+=($!)
    last_pid=$! last_log="$folder/log"
}

wait_listening() {  # column port...: the ports of the forwarder started last
    local column=$1
    shift
    if ! "$tool" wait-listen "$@" --host "$host" >/dev/null; then
        local log=""
        [ -n "$last_log" ] && log="; its log: $(tail -n 5 "$last_log" 2>/dev/null | tr '\n' ' ')"
        failures+=("$column: ports $* did not open at $host$log")
        return 1
    fi
}

pin() {  # pid cpus: every thread of the process and of the processes it started
    local member
    for member in $("$tool" process-tree --pid "$1" | sed -n 's/^pids=//p'); do
        taskset -a -p -c "$2" "$member" >/dev/null 2>&1 || true
    done
}

# The main figures of one forwarder: local_base is its main mapping; pid "" for direct loopback.
measure_main() {
    local column=$1 main=$2 pid=$3
    local ends=(--to "$main" --at "$remote_main" --host "$host")
    fig "$column" up "$tool" bulk "${ends[@]}" --bytes "$bulk_bytes" --runs "$bulk_runs"
    fig "$column" down "$tool" bulk --down "${ends[@]}" --bytes "$bulk_bytes" --runs "$bulk_runs"
    [ -n "$pid" ] && pin "$pid" 0
    fig "$column" rtt taskset -c 0 "$tool" rtt "${ends[@]}" --count "$rtt_count" --seconds "$rtt_seconds"
    [ -n "$pid" ] && pin "$pid" "0-$((cpus - 1))"
    fig "$column" remote_first "$tool" sessions "${ends[@]}" --count "$session_count" --seconds "$session_seconds"
    fig "$column" client_first "$tool" sessions --client-first "${ends[@]}" --count "$session_count" --seconds "$session_seconds"
}

# All figures of one forwarder but memory.
measure() {
    local column=$1 local_base=$2 pid=$3 parallel=$4
    local main=$local_base second=$((local_base + 1))
    measure_main "$column" "$main" "$pid"
    fig "$column" busy "$tool" busy-rtt --to "$main" --at "$remote_main" --rtt-to "$second" --rtt-at "$remote_second" --host "$host" --count "$busy_count" --seconds "$busy_seconds"
    text_burst "$column" "$main" "$second"
    if [ "$parallel" = yes ]; then
        fig "$column" parallel "$tool" parallel --to "$((local_base + parallel_offset))" --at "$remote_parallel" --host "$host" --sessions "$parallel_sessions" --bytes "$parallel_bytes"
    fi
}

# Round trips through the second mapping while 2 MiB of text lines go through the main one
# (under the open monitor in the visible column) and for burst_seconds after.
text_burst() {  # column main second
    fig "$1" burst "$tool" text-burst --to "$2" --at "$remote_main" --rtt-to "$3" --rtt-at "$remote_second" --host "$host" --bytes "$burst_bytes" --seconds "$burst_seconds"
}

slow_reader() {  # column local pid
    fig "$1" slow "$tool" slow-reader --to "$2" --at "$remote_main" --host "$host" --pid "$3" --bytes "$slow_bytes" --seconds "$slow_seconds"
}

echo "Measuring on 127.0.0.1 and ::1 ($cpus cores, program display: $display_mode)..." >&2

# The idle instances start first, so their start-up is long over when they are measured.
scale_lines() {  # local_base count
    local i
    for i in $(seq 0 $(($2 - 1))); do echo "$(($1 + i)) $remote_main"; done
}
start_tarnix scale100 0 < <(scale_lines "$scale_tarnix" "$scale_servers")
tarnix_scale_pid=$last_pid
start_tarnix scale1 0 < <(scale_lines "$((scale_tarnix + scale_servers))" 1)
tarnix_one_pid=$last_pid
start_rinetd scale100 < <(scale_lines "$scale_rinetd" "$scale_servers")
rinetd_scale_pid=$last_pid
start_rinetd scale1 < <(scale_lines "$((scale_rinetd + scale_servers))" 1)
rinetd_one_pid=$last_pid
scale_started=$SECONDS
scale_pids=("${pids[@]}")

# Direct loopback: the remote ports themselves.
measure direct "$remote_main" "" yes

# stop_started: ends the forwarders started since the idle instances, which go on running.
stop_started() {
    local pid
    for pid in "${pids[@]}"; do
        if [[ " ${scale_pids[*]} " != *" $pid "* ]]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    pids=("${scale_pids[@]}")
}

run_peer() {  # column start-command...: the figures, then a fresh one for memory
    local column=$1 local_base=${base[$1]}
    shift
    "$@" < <(mappings "$local_base")
    if wait_listening "$column" "$local_base" "$((local_base + 1))" "$((local_base + parallel_offset))" \
        "$((local_base + parallel_offset + parallel_sessions - 1))"; then
        measure "$column" "$local_base" "$last_pid" yes
    fi
    stop_started
    local fresh=$((local_base + fresh_offset))
    "$@" <<<"$fresh $remote_main"
    if wait_listening "$column" "$fresh"; then
        sleep 0.5
        slow_reader "$column" "$fresh" "$last_pid"
    fi
    stop_started
}

start_each() {  # start-one options...: a process per mapping; last_pid the main mapping's
    local start=$1 local_port remote first=""
    shift
    while read -r local_port remote; do
        "$start" "$local_port" "$remote" "$@"
        [ -z "$first" ] && first=$last_pid
    done
    last_pid=$first
}

run_peer socat start_each start_socat
run_peer socat_b start_each start_socat -b 262144
run_peer rinetd start_rinetd rinetd
run_peer redir start_each start_redir
run_peer haproxy start_haproxy haproxy
run_peer nginx start_nginx nginx
run_peer tarnix start_tarnix tarnix 0
run_peer visible start_tarnix visible 1

# Round trips through a second server while the first one's remote host name takes 2 s to look
# up (the preloaded shim slows down names ending in .slow.test). Only ours: rinetd, haproxy and
# nginx look their remote names up once at their start, socat and redir in a process of their
# own per connection.
lookup_figure() {  # column visible local_base
    local column=$1 visible=$2 local_base=$3
    LD_PRELOAD="$slow_lookup" TARNIX_SLOW_LOOKUP_MS=2000 \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
        start_tarnix "lookup_$column" "$visible" < <(
            echo "$local_base $remote_main lookup.slow.test"
            echo "$((local_base + 1)) $remote_second"
        )
    if wait_listening "$column" "$local_base" "$((local_base + 1))"; then
        fig "$column" lookup "$tool" lookup-rtt --to "$local_base" --at "$remote_main" \
            --rtt-to "$((local_base + 1))" --rtt-at "$remote_second"
    fi
    stop_started
}
lookup_figure tarnix 0 "$lookup_tarnix"
lookup_figure visible 1 "$lookup_visible"

# Over ::1: the main figures of direct loopback, of the peers that forward over IPv6 (not
# redir) and of our program, whose mapping listens on ::1 beside 0.0.0.0 and forwards to ::1.
run_main6() {  # column start-command...
    local column=$1 local_base=${base[$1]}
    shift
    "$@" <<<"$local_base $remote_main"
    if wait_listening "$column" "$local_base"; then
        measure_main "$column" "$local_base" "$last_pid"
    fi
    stop_started
}
measured6=()
unmeasured6=""  # why our row over ::1 is empty
if [ "$has_ipv6" = yes ]; then
    host=::1
    measure_main direct6 "$remote_main" ""
    run_main6 socat_b6 start_each start_socat -b 262144
    run_main6 rinetd6 start_rinetd rinetd6
    run_main6 haproxy6 start_haproxy haproxy6
    run_main6 nginx6 start_nginx nginx6
    measured6=(direct6 "${peers6[@]}")
    start_tarnix tarnix6 0 <<<"${base[tarnix6]} $remote_main"
    if ! "$tool" wait-listen "${base[tarnix6]}" >/dev/null; then
        unmeasured6="its port ${base[tarnix6]} did not open at all"
        failures+=("TarnixDNS over ::1: $unmeasured6")
    elif ! "$tool" wait-listen "${base[tarnix6]}" --host ::1 --timeout-ms 3000 >/dev/null; then
        unmeasured6="the program listens on port ${base[tarnix6]} of 0.0.0.0 but not of ::1 (a build without IPv6 listening)"
        if [ $quick -eq 1 ]; then
            notes+=("TarnixDNS over ::1: $unmeasured6; its row is left out of the quick mode")
        else
            failures+=("TarnixDNS over ::1: $unmeasured6")
        fi
    else
        measure_main tarnix6 "${base[tarnix6]}" "$last_pid"
        measured6+=(tarnix6)
    fi
    stop_started
    host=127.0.0.1
else
    notes+=("this machine has no ::1: the rows over ::1 are left out")
fi

# Idle: after the start-up splash is gone.
while [ $((SECONDS - scale_started)) -lt $splash_seconds ]; do sleep 0.5; done
fig tarnix idle "$tool" idle --pid "$tarnix_scale_pid" --seconds "$idle_seconds"
fig tarnix idle1 "$tool" idle --pid "$tarnix_one_pid" --seconds 0.1
fig rinetd idle "$tool" idle --pid "$rinetd_scale_pid" --seconds "$idle_seconds"
fig rinetd idle1 "$tool" idle --pid "$rinetd_one_pid" --seconds 0.1
stop_all

# ---- Tables: a missing value leaves its cell empty -----------------------------------------
set +e
columns=(direct "${columns4[@]}")
declare -A names=([direct]=direct [socat]=socat [socat_b]="socat -b 262144" [rinetd]=rinetd
    [redir]=redir [haproxy]=haproxy [nginx]=nginx [tarnix]=TarnixDNS
    [visible]="TarnixDNS, monitor visible")
r() { echo "${result[$1]:-}"; }

per_server() {  # column: KiB per extra server
    local big one
    big=$(r "$1.idle.rss_kib") one=$(r "$1.idle1.rss_kib")
    [ -n "$big" ] && [ -n "$one" ] && awk -v b="$big" -v o="$one" -v n="$scale_servers" \
        'BEGIN { printf "%.0f", (b - o) / (n - 1) }'
}
mib() { [ -n "$1" ] && awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

cell() {  # column row
    local c=$1
    case $2 in
        up | down | parallel) r "$c.$2.gbps" ;;
        rtt_median) r "$c.rtt.rtt_median_us" ;;
        rtt_p99) r "$c.rtt.rtt_p99_us" ;;
        remote_first | client_first)
            local rate
            rate=$(r "$c.$2.sessions_per_s")
            [ -n "$rate" ] && echo "$rate ($(r "$c.$2.failed") failed)" ;;
        memory)
            local peak idle
            peak=$(r "$c.slow.peak_hwm_kib") idle=$(r "$c.slow.idle_hwm_kib")
            [ -n "$peak" ] && echo "$(mib "$peak") (idle $(mib "$idle"), all bytes: $(r "$c.slow.delivered"))" ;;
        busy)
            local median
            median=$(r "$c.busy.rtt_median_us")
            [ -n "$median" ] && echo "$median / $(r "$c.busy.rtt_p99_us")" ;;
        parallel_ratio)
            local total one
            total=$(r "$c.parallel.gbps") one=$(r "$c.up.gbps")
            [ -n "$total" ] && [ -n "$one" ] && awk -v t="$total" -v o="$one" 'BEGIN { printf "%.2f", t / o }' ;;
        burst)
            local slowest
            slowest=$(r "$c.burst.slowest_ms")
            [ -n "$slowest" ] && echo "$slowest / $(r "$c.burst.rtt_p99_us")" ;;
        lookup)
            local slowest
            slowest=$(r "$c.lookup.rtt_max_us")
            [ -n "$slowest" ] && echo "$slowest / $(r "$c.lookup.rtt_p99_us")" ;;
        idle)
            local cpu
            cpu=$(r "$c.idle.cpu_percent")
            [ -n "$cpu" ] && echo "$cpu % / $(r "$c.idle.wakeups_per_s") / $(per_server "$c")" ;;
    esac
}

# shown COLUMN ROW: the cell, marked when its figure failed or lost bytes (a peer's).
shown() {
    local c=$1 figure=$2 text
    case $2 in
        rtt_median | rtt_p99) figure=rtt ;;
        parallel_ratio) figure=parallel ;;
        memory) figure=slow ;;
    esac
    text=$(cell "$c" "$2")
    if [ -n "$(r "$c.$figure.error")" ]; then
        text="failed"
    elif [ "$(r "$c.$figure.verified")" = no ] && [ "$figure" != slow ]; then
        text+=" (bytes lost)"
    fi
    echo "$text"
}

rows=(up down rtt_median rtt_p99 remote_first client_first memory busy burst parallel parallel_ratio idle
    lookup)
declare -A titles=(
    [up]="bulk client to remote, GB/s"
    [down]="bulk remote to client, GB/s"
    [rtt_median]="64-byte round trip, median us"
    [rtt_p99]="64-byte round trip, p99 us"
    [remote_first]="sessions/s, remote closes first"
    [client_first]="sessions/s, client closes first"
    [memory]="peak memory, MiB, 512 MiB to a slow reader"
    [busy]="round trip beside a bulk transfer, median / p99 us"
    [burst]="round trip during and ${burst_seconds} s after a 2 MiB text burst, slowest ms / p99 us"
    [parallel]="$parallel_sessions bulk sessions at once, total GB/s"
    [parallel_ratio]="$parallel_sessions sessions / one session"
    [idle]="$scale_servers servers idle: CPU / wake-ups/s / KiB per server"
    [lookup]="second server's round trip during a 2-second lookup, slowest / p99 us"
)

echo
line="| figure |"
rule="|---|"
for c in "${columns[@]}"; do
    line+=" ${names[$c]} |"
    rule+="---|"
done
echo "$line"
echo "$rule"
for row in "${rows[@]}"; do
    line="| ${titles[$row]} "
    for c in "${columns[@]}"; do
        line+="| $(shown "$c" "$row") "
    done
    echo "$line|"
done
echo
echo "$(date -u +%Y-%m-%d), $cpus cores, program display: $display_mode$([ $quick -eq 1 ] && echo ', quick mode: sizes too small for comparisons')"

# Ratios against the best of the given peers for a figure (higher is better for rates, lower
# for times); a figure that lost bytes does not count.
best() {  # key higher|lower peer...
    local key=$1 order=$2 c v values=()
    shift 2
    for c in "$@"; do
        v=$(r "$c.$key")
        [ -n "$v" ] && [ "$(r "$c.${key%%.*}.verified")" = yes ] && values+=("$v")
    done
    [ ${#values[@]} -gt 0 ] && printf '%s\n' "${values[@]}" |
        sort -g $([ "$order" = higher ] && echo -r) | head -1
}
quotient() {  # a b: a / b, or ? when either is missing
    if [ -n "$1" ] && [ -n "$2" ]; then
        awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
    else
        echo "?"
    fi
}
ratio() {  # column key order: against the best peer over 127.0.0.1
    quotient "$(r "$1.$2")" "$(best "$2" "$3" "${peers[@]}")"
}
summary="ratios to the best peer (hidden/visible):"
summary+=" up $(ratio tarnix up.gbps higher)/$(ratio visible up.gbps higher)"
summary+=", down $(ratio tarnix down.gbps higher)/$(ratio visible down.gbps higher)"
summary+=", rtt median $(ratio tarnix rtt.rtt_median_us lower)/$(ratio visible rtt.rtt_median_us lower)"
summary+=", sessions remote-first $(ratio tarnix remote_first.sessions_per_s higher)/$(ratio visible remote_first.sessions_per_s higher)"
summary+=", client-first $(ratio tarnix client_first.sessions_per_s higher)/$(ratio visible client_first.sessions_per_s higher)"
above_idle() {
    local peak idle
    peak=$(r "$1.slow.peak_hwm_kib") idle=$(r "$1.slow.idle_hwm_kib")
    if [ -n "$peak" ] && [ -n "$idle" ]; then mib "$((peak - idle))"; else echo "?"; fi
}
summary+="; memory above idle $(above_idle tarnix)/$(above_idle visible) MiB"
summary+="; busy p99 $(r tarnix.busy.rtt_p99_us)/$(r visible.busy.rtt_p99_us) us; $parallel_sessions sessions $(cell tarnix parallel_ratio) of one"
summary+="; idle wake-ups/s $(r tarnix.idle.wakeups_per_s)"
summary+="; after a text burst slowest $(r tarnix.burst.slowest_ms)/$(r visible.burst.slowest_ms) ms"
summary+="; during a lookup slowest $(r tarnix.lookup.rtt_max_us)/$(r visible.lookup.rtt_max_us) us"
echo "$summary"

# Over ::1 beside 127.0.0.1: a row per forwarder and address, a column per main figure.
if [ "$has_ipv6" = yes ]; then
    rows6=(up down rtt_median rtt_p99 remote_first client_first)
    echo
    line="| forwarder, address |"
    rule="|---|"
    for row in "${rows6[@]}"; do
        line+=" ${titles[$row]} |"
        rule+="---|"
    done
    echo "$line"
    echo "$rule"
    for c in direct socat_b rinetd haproxy nginx tarnix; do
        for c6 in "$c" "${c}6"; do
            line="| ${names[$c]}, $([ "$c6" = "$c" ] && echo 127.0.0.1 || echo ::1) "
            for row in "${rows6[@]}"; do
                line+="| $(shown "$c6" "$row") "
            done
            echo "$line|"
        done
    done
    echo
    over6() {  # key order: TarnixDNS over ::1 against 127.0.0.1, and against the best peer over ::1
        local against
        if [ "$2" = higher ]; then
            against=$(quotient "$(r "tarnix6.$1")" "$(r "tarnix.$1")")
        else
            against=$(quotient "$(r "tarnix.$1")" "$(r "tarnix6.$1")")
        fi
        echo "$against/$(quotient "$(r "tarnix6.$1")" "$(best "$1" "$2" "${peers6[@]}")")"
    }
    summary6="TarnixDNS over ::1 (against itself over 127.0.0.1 / against the best peer over ::1):"
    if [ -n "$unmeasured6" ]; then
        summary6+=" not measured: $unmeasured6"
    else
        summary6+=" up $(over6 up.gbps higher), down $(over6 down.gbps higher)"
        summary6+=", rtt median $(over6 rtt.rtt_median_us lower)"
        summary6+=", sessions remote-first $(over6 remote_first.sessions_per_s higher)"
        summary6+=", client-first $(over6 client_first.sessions_per_s higher)"
    fi
    echo "$summary6"
fi

if [ ${#notes[@]} -gt 0 ]; then
    echo
    printf 'note: %s\n' "${notes[@]}"
fi

# Every figure must be there and every byte of ours and of direct loopback checked; a peer's
# figure that ran and failed is a note above.
expected=(direct.up direct.down direct.rtt direct.remote_first direct.client_first direct.parallel)
expected+=(direct.burst)
for c in "${columns4[@]}"; do
    for f in up down rtt remote_first client_first busy burst parallel slow; do
        expected+=("$c.$f")
    done
done
expected+=(tarnix.idle tarnix.idle1 rinetd.idle rinetd.idle1)
expected+=(tarnix.lookup visible.lookup)
for c in "${measured6[@]}"; do
    for f in up down rtt remote_first client_first; do
        expected+=("$c.$f")
    done
done
for key in "${expected[@]}"; do
    [ "$(r "$key.verified")" = yes ] && continue
    is_peer "${key%%.*}" && [ -n "$(r "$key.verified")$(r "$key.error")" ] && continue
    failures+=("$key: missing or not verified")
done
if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failures[@]}" >&2
    exit 1
fi
echo "every figure produced, every byte of ours and of direct loopback verified"
