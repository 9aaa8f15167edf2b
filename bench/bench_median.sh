#!/usr/bin/env bash
# Runs the full benchmark several times and prints, for each figure of its ratio line, every
# run's value and the median, as a Markdown table.
#
#   bench/bench_median.sh [RUNS] [OUTPUT-FOLDER]     (3 runs; outputs kept in the folder)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
runs=${1:-3}
out=${2:-$(mktemp -d)}
mkdir -p "$out"
for i in $(seq "$runs"); do
    echo "run $i of $runs..." >&2
    bench/run.sh >"$out/run$i.md" 2>"$out/run$i.log" || echo "run $i: a figure failed (see $out/run$i.md)" >&2
done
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
echo >&2 "outputs: $out"
