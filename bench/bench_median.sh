#!/usr/bin/env bash
# Runs the full benchmark several times and prints, for each figure of its ratio line, every
# run's value and the median, as a Markdown table. Beside the runs' outputs it writes the
# chart's data, chart.tsv, for bench/bench_chart.sh: for each figure of the chart and each
# forwarder, the median, least and greatest ratio to the best peer of the same run.
#
#   bench/bench_median.sh [RUNS] [OUTPUT-FOLDER] [--machine TEXT]
#       RUNS full runs (3) one after the other, kept in the folder as run1.md, run2.md, ...
#   bench/bench_median.sh --from FOLDER [--machine TEXT]
#       the same from the outputs kept in FOLDER, running nothing
#
# --machine names the machine in the chart's caption; by default the processor's model, kept in
# the folder's machine.txt when the runs are made (else this machine's).
set -euo pipefail
usage="usage: bench/bench_median.sh [RUNS] [OUTPUT-FOLDER] | --from FOLDER  [--machine TEXT]"
runs=3 out="" from="" machine=""
positional=()
while [ $# -gt 0 ]; do
    case "$1" in
        --from) from=$(realpath -m "$2"); shift ;;
        --machine) machine="$2"; shift ;;
        -*) echo "$usage" >&2; exit 2 ;;
        *) positional+=("$1") ;;
    esac
    shift
done
[ ${#positional[@]} -gt 1 ] && out=$(realpath -m "${positional[1]}")
source "$(dirname "$0")/../scripts/lib.sh"

# This machine's processor, without trademarks and clock.
processor() {
    grep -m1 '^model name' /proc/cpuinfo | sed -e 's/^[^:]*: *//' -e 's/([RrTtMm]*)//g' \
        -e 's/ CPU//' -e 's/ @ .*//' -e 's/  */ /g' || uname -m
}

if [ -n "$from" ]; then
    [ ${#positional[@]} -eq 0 ] || { echo "$usage" >&2; exit 2; }
    out=$from runs=0
    while [ -f "$out/run$((runs + 1)).md" ]; do runs=$((runs + 1)); done
    [ $runs -gt 0 ] || { echo "no run1.md in $out" >&2; exit 1; }
else
    runs=${positional[0]:-3}
    [ -n "$out" ] || out=$(mktemp -d)
    mkdir -p "$out"
    processor >"$out/machine.txt"
    for i in $(seq "$runs"); do
        echo "run $i of $runs..." >&2
        bench/run.sh >"$out/run$i.md" 2>"$out/run$i.log" || echo "run $i: a figure failed (see $out/run$i.md)" >&2
    done
fi
if [ -z "$machine" ]; then
    if [ -s "$out/machine.txt" ]; then machine=$(head -1 "$out/machine.txt"); else machine=$(processor); fi
fi
outputs=()
for i in $(seq "$runs"); do outputs+=("$out/run$i.md"); done

for i in $(seq "$runs"); do
    grep '^ratios to the best peer' "$out/run$i.md" | sed 's/^[^:]*: //' | tr ';' ',' |
        awk -v run="$i" 'BEGIN { RS = ", *"; OFS = "\t" }
            NF {
                label = ""; value = ""; unit = ""
                for (f = 1; f <= NF; f++) {
                    if (value == "" && label != "" && $f ~ /^[0-9.]+(\/[0-9.]+)?$/) { value = $f }
                    else if (value == "") { label = label (label == "" ? "" : " ") $f }
                    else { unit = unit (unit == "" ? "" : " ") $f }
                }
                gsub(/\n/, "", unit)
                print NR, run, label (unit == "" ? "" : " (" unit ")"), value
            }'
done | sort -t$'\t' -k1,1n -k2,2n | awk -F'\t' -v runs="$runs" '
    function median(list, n,    sorted, i, j, t) {
        for (i = 1; i <= n; i++) sorted[i] = list[i]
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
            if (sorted[j] + 0 < sorted[i] + 0) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
        return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    }
    BEGIN {
        printf "| figure (hidden/visible) |"
        for (r = 1; r <= runs; r++) printf " run %d |", r
        print " median |"
        printf "|---|"
        for (r = 1; r <= runs; r++) printf "---|"
        print "---|"
    }
    {
        if ($1 != key && key != "") flush()
        key = $1; label = $3; count++
        parts = split($4, p, "/")
        for (k = 1; k <= parts; k++) column[k, count] = p[k]
        cells = cells " " $4 " |"; width = parts
    }
    function flush(    k, list, r, m) {
        m = ""
        for (k = 1; k <= width; k++) {
            for (r = 1; r <= count; r++) list[r] = column[k, r]
            m = m (k > 1 ? "/" : "") median(list, count)
        }
        print "| " label " |" cells " " m " |"
        count = 0; cells = ""
    }
    END { if (key != "") flush() }'

# The chart's data: per run, each forwarder's figure divided by the best peer's of that run
# (round trips inverted, so that higher is better); then over the runs, per figure and
# forwarder, "median min max". A figure missing from a run leaves that run out. The forwarders
# as the table names them, the peers first.
chart_forwarders="socat;socat -b 262144;rinetd;redir;haproxy;nginx;TarnixDNS;TarnixDNS, monitor visible"
chart_peers=6
dates=$(grep -hoE '^[0-9]{4}-[0-9]{2}-[0-9]{2}, [0-9]+ cores, program display: [A-Za-z]+' \
    "${outputs[@]}" || true)
first_date=$(head -1 <<<"$dates" | cut -d, -f1) last_date=$(tail -1 <<<"$dates" | cut -d, -f1)
cores=$(head -1 <<<"$dates" | cut -d, -f2 | sed 's/^ //')
display=$(head -1 <<<"$dates" | sed 's/.*program display: //')
kind=full
grep -q '^[0-9-]*, .*quick mode' "${outputs[@]}" && kind=quick
when=$first_date
[ "$last_date" != "$first_date" ] && when="$first_date to $last_date"
{
    echo "# caption: median of $runs back-to-back $kind runs, bars from min to max, $machine: $cores ($when, program display: $display)"
    echo "# figure, then median min max for: ${chart_forwarders//;/; }"
    awk -F'|' -v list="$chart_forwarders" -v peers="$chart_peers" '
        BEGIN { forwarders = split(list, name, ";") }
        function trim(text) { gsub(/^ +| +$/, "", text); return text }
        # The figure of a forwarder from its column, found by the header; 0 when there is no
        # such column, the cell is empty or its figure failed or lost bytes.
        function value(forwarder,    cell, parts) {
            if (!(forwarder in at)) return 0
            cell = $(at[forwarder])
            if (cell ~ /failed$|bytes lost/) return 0
            split(cell, parts, " ")
            return parts[1] + 0
        }
        function row(n, label, better,    best, k, v) {
            labels[n] = label
            best = 0
            for (k = 1; k <= peers; k++) {
                v = value(name[k])
                if (v > 0 && (best == 0 || (better == "higher" ? v > best : v < best))) best = v
            }
            for (k = 1; k <= forwarders; k++) {
                v = value(name[k])
                if (v > 0 && best > 0) values[n, k, ++count[n, k]] = better == "higher" ? v / best : best / v
            }
        }
        function stats(n, k,    i, j, t, m, sorted) {
            m = count[n, k] + 0
            if (m == 0) return " 0 0 0"
            for (i = 1; i <= m; i++) sorted[i] = values[n, k, i]
            for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
                if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
            return sprintf(" %.3f %.3f %.3f",
                m % 2 ? sorted[(m + 1) / 2] : (sorted[m / 2] + sorted[m / 2 + 1]) / 2,
                sorted[1], sorted[m])
        }
        # The header of the main table names its columns; that of the one over ::1 ends it.
        $2 == " figure " { delete at; for (c = 3; c < NF; c++) at[trim($c)] = c; next }
        $2 == " forwarder, address " { delete at }
        $2 ~ /^ bulk client to remote/ { row(1, "bulk up", "higher") }
        $2 ~ /^ bulk remote to client/ { row(2, "bulk down", "higher") }
        $2 ~ /^ 64-byte round trip, median/ { row(3, "round trip", "lower") }
        $2 ~ /^ sessions\/s, remote closes first/ { row(4, "sessions,\\nremote closes", "higher") }
        $2 ~ /^ sessions\/s, client closes first/ { row(5, "sessions,\\nclient closes", "higher") }
        $2 ~ /^ 20 bulk sessions at once/ { row(6, "20 bulk\\nsessions", "higher") }
        END {
            for (n = 1; n <= 6; n++) {
                if (!(n in labels)) continue
                line = "\"" labels[n] "\""
                for (k = 1; k <= forwarders; k++) line = line stats(n, k)
                print line
            }
        }' "${outputs[@]}"
} >"$out/chart.tsv"
echo >&2 "outputs: $out; the chart's data: $out/chart.tsv"
