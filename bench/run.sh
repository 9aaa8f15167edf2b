#!/usr/bin/env bash
# Measures TarnixDNS against direct loopback, socat and rinetd on 127.0.0.1 and prints a
# Markdown table plus one line of ratios against the best peer of each figure.
#
#   bench/run.sh [--quick] [--build-dir DIR]
#
# --quick: small sizes, under a minute; fails unless every figure is produced and every byte
# checked out. It asserts no speed.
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

install_packages "${bench_packages[@]}"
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

# Runs of consecutive ports that nothing holds, outside the system's ephemeral range (so no
# client connection takes one while it is not listened on), chosen afresh by tarnix-bench: the
# remote ends (main, second, parallel ones), then each forwarder's local ports (main, second,
# parallel ones, the fresh one's), the idle instances' (100 and one) and the lookup figure's.
parallel_offset=2 fresh_offset=$((2 + parallel_sessions))
column_ports=$((fresh_offset + 1))
free=$("$tool" free-ports $((2 + parallel_sessions)) "$column_ports" "$column_ports" "$column_ports" \
    "$column_ports" "$column_ports" $((scale_servers + 1)) $((scale_servers + 1)) 2 2) ||
    { echo "FAILED: $free" >&2; exit 1; }
read -r remote_main socat_base socat_b_base rinetd_base tarnix_base visible_base scale_tarnix \
    scale_rinetd lookup_tarnix lookup_visible <<<"$(sed -n 's/^ports=//p' <<<"$free")"
remote_second=$((remote_main + 1)) remote_parallel=$((remote_main + parallel_offset))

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

# fig COLUMN NAME FIGURE OPTIONS...: runs one figure; keeps its values as result[COLUMN.NAME.key].
fig() {
    local column=$1 name=$2 output status=0
    shift 2
    output=$("$@" 2>&1) || status=$?
    if [ $status -ne 0 ]; then
        failures+=("$column $name: $(echo "$output" | tr '\n' ' ')")
    fi
    local line
    while IFS= read -r line; do
        [[ $line == *=* ]] && result[$column.$name.${line%%=*}]=${line#*=}
    done <<<"$output"
}

# Forwarders. Each start_* adds the mappings local_base+i -> remote port for i in the list.
start_socat() {  # local remote [socat options]
    local local_port=$1 remote=$2
    shift 2
    socat "$@" "TCP-LISTEN:$local_port,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$remote" &
    pids+=($!)
    last_pid=$!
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
        echo "127.0.0.1 $local_port 127.0.0.1 $remote" >>"$conf"
    done
    rinetd -f -c "$conf" &
    pids+=($!)
    last_pid=$!
}

start_tarnix() {  # name visible-first, then "local remote [host]" lines on stdin
    local folder="$work/$1" visible=$2 local_port remote host
    while read -r local_port remote host; do
        echo "$local_port ${host:-127.0.0.1} $remote 1 $visible"
        visible=0
    done | program_copy "$folder" "$program"
    (cd "$folder" && exec ./TarnixDNS >"$folder/log" 2>&1) &
    pids+=($!)
    last_pid=$!
}

wait_listening() {
    if ! "$tool" wait-listen "$@" >/dev/null; then
        failures+=("ports $* did not open")
        return 1
    fi
}

pin() {  # pid cpus: all threads of the process
    taskset -a -p -c "$2" "$1" >/dev/null
}

# The figures of one forwarder: local_base is its main mapping; pid "" for direct loopback.
measure() {
    local column=$1 local_base=$2 pid=$3 parallel=$4
    local main=$local_base second=$((local_base + 1))
    fig "$column" up "$tool" bulk --to "$main" --at "$remote_main" --bytes "$bulk_bytes" --runs "$bulk_runs"
    fig "$column" down "$tool" bulk --down --to "$main" --at "$remote_main" --bytes "$bulk_bytes" --runs "$bulk_runs"
    [ -n "$pid" ] && pin "$pid" 0
    fig "$column" rtt taskset -c 0 "$tool" rtt --to "$main" --at "$remote_main" --count "$rtt_count" --seconds "$rtt_seconds"
    [ -n "$pid" ] && pin "$pid" "0-$((cpus - 1))"
    fig "$column" remote_first "$tool" sessions --to "$main" --at "$remote_main" --count "$session_count" --seconds "$session_seconds"
    fig "$column" client_first "$tool" sessions --client-first --to "$main" --at "$remote_main" --count "$session_count" --seconds "$session_seconds"
    fig "$column" busy "$tool" busy-rtt --to "$main" --at "$remote_main" --rtt-to "$second" --rtt-at "$remote_second" --count "$busy_count" --seconds "$busy_seconds"
    text_burst "$column" "$main" "$second"
    if [ "$parallel" = yes ]; then
        fig "$column" parallel "$tool" parallel --to "$((local_base + parallel_offset))" --at "$remote_parallel" --sessions "$parallel_sessions" --bytes "$parallel_bytes"
    fi
}

# Round trips through the second mapping while 2 MiB of text lines go through the main one
# (under the open monitor in the visible column) and for burst_seconds after.
text_burst() {  # column main second
    fig "$1" burst "$tool" text-burst --to "$2" --at "$remote_main" --rtt-to "$3" --rtt-at "$remote_second" --bytes "$burst_bytes" --seconds "$burst_seconds"
}

slow_reader() {  # column local pid
    fig "$1" slow "$tool" slow-reader --to "$2" --at "$remote_main" --pid "$3" --bytes "$slow_bytes" --seconds "$slow_seconds"
}

echo "Measuring on 127.0.0.1 ($cpus cores, program display: $display_mode)..." >&2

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

run_peer() {  # column local_base start-command...: the figures, then a fresh one for memory
    local column=$1 local_base=$2 kind=$3
    shift 3
    pids=("${scale_pids[@]}")
    "$kind" "$@" < <(mappings "$local_base")
    local pid=$last_pid
    if wait_listening "$local_base" "$((local_base + 1))" "$((local_base + parallel_offset))" \
        "$((local_base + parallel_offset + parallel_sessions - 1))"; then
        measure "$column" "$local_base" "$pid" yes
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    local fresh=$((local_base + fresh_offset))
    "$kind" "$@" <<<"$fresh $remote_main"
    pid=$last_pid
    if wait_listening "$fresh"; then
        sleep 0.5
        slow_reader "$column" "$fresh" "$pid"
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

start_socat_all() {  # socat options: one process per mapping
    local local_port remote first=""
    while read -r local_port remote; do
        start_socat "$local_port" "$remote" "$@"
        [ -z "$first" ] && first=$last_pid
    done
    last_pid=$first
}
run_socat_peer() {  # column local_base socat options
    local column=$1 local_base=$2
    shift 2
    local before=("${scale_pids[@]}")
    run_peer "$column" "$local_base" start_socat_all "$@"
    local pid
    for pid in "${pids[@]}"; do
        if [[ " ${before[*]} " != *" $pid "* ]]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    pids=("${before[@]}")
}

run_socat_peer socat "$socat_base"
run_socat_peer socat_b "$socat_b_base" -b 262144
pids=("${scale_pids[@]}")
run_peer rinetd "$rinetd_base" start_rinetd rinetd
run_peer tarnix "$tarnix_base" start_tarnix tarnix 0
run_peer visible "$visible_base" start_tarnix visible 1
pids=("${scale_pids[@]}")

# Round trips through a second server while the first one's remote host name takes 2 s to look
# up (the preloaded shim slows down names ending in .slow.test). Only ours: rinetd looks its
# names up once at its start, socat in a process of its own per connection.
lookup_figure() {  # column visible local_base
    local column=$1 visible=$2 local_base=$3 pid
    LD_PRELOAD="$slow_lookup" TARNIX_SLOW_LOOKUP_MS=2000 \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
        start_tarnix "lookup_$column" "$visible" < <(
            echo "$local_base $remote_main lookup.slow.test"
            echo "$((local_base + 1)) $remote_second"
        )
    pid=$last_pid
    if wait_listening "$local_base" "$((local_base + 1))"; then
        fig "$column" lookup "$tool" lookup-rtt --to "$local_base" --at "$remote_main" \
            --rtt-to "$((local_base + 1))" --rtt-at "$remote_second"
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pids=("${scale_pids[@]}")
}
lookup_figure tarnix 0 "$lookup_tarnix"
lookup_figure visible 1 "$lookup_visible"

# Idle: after the start-up splash is gone.
while [ $((SECONDS - scale_started)) -lt $splash_seconds ]; do sleep 0.5; done
fig tarnix idle "$tool" idle --pid "$tarnix_scale_pid" --seconds "$idle_seconds"
fig tarnix idle1 "$tool" idle --pid "$tarnix_one_pid" --seconds 0.1
fig rinetd idle "$tool" idle --pid "$rinetd_scale_pid" --seconds "$idle_seconds"
fig rinetd idle1 "$tool" idle --pid "$rinetd_one_pid" --seconds 0.1
stop_all

# ---- Table: a missing value leaves its cell empty -----------------------------------------
set +e
columns=(direct socat socat_b rinetd tarnix visible)
peers=(socat socat_b rinetd)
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
echo "| figure | direct | socat | socat -b 262144 | rinetd | TarnixDNS | TarnixDNS, monitor visible |"
echo "|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
    line="| ${titles[$row]} "
    for c in "${columns[@]}"; do
        line+="| $(cell "$c" "$row") "
    done
    echo "$line|"
done
echo
echo "$(date -u +%Y-%m-%d), $cpus cores, program display: $display_mode$([ $quick -eq 1 ] && echo ', quick mode: sizes too small for comparisons')"

# Ratios against the best peer of each figure (higher is better for rates, lower for times).
best() {  # key higher|lower
    local key=$1 order=$2 c v values=()
    for c in "${peers[@]}"; do
        v=$(r "$c.$key")
        [ -n "$v" ] && values+=("$v")
    done
    [ ${#values[@]} -gt 0 ] && printf '%s\n' "${values[@]}" |
        sort -g $([ "$order" = higher ] && echo -r) | head -1
}
ratio() {  # column key order
    local ours top
    ours=$(r "$1.$2") top=$(best "$2" "$3")
    if [ -n "$ours" ] && [ -n "$top" ]; then
        awk -v a="$ours" -v b="$top" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
    else
        echo "?"
    fi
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

# Every figure must be there and every byte checked.
expected=(direct.up direct.down direct.rtt direct.remote_first direct.client_first direct.parallel)
expected+=(direct.burst)
for c in socat socat_b rinetd tarnix visible; do
    for f in up down rtt remote_first client_first busy burst parallel slow; do
        expected+=("$c.$f")
    done
done
expected+=(tarnix.idle tarnix.idle1 rinetd.idle rinetd.idle1)
expected+=(tarnix.lookup visible.lookup)
for key in "${expected[@]}"; do
    [ "$(r "$key.verified")" = yes ] || failures+=("$key: missing or not verified")
done
if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failures[@]}" >&2
    exit 1
fi
echo "every figure produced, every byte verified"
