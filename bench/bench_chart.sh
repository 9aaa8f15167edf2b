#!/usr/bin/env bash
# Draws the README's benchmark chart from the chart data bench/bench_median.sh writes: each
# forwarder's figure divided by the best peer's (socat, socat -b 262144, rinetd, redir, haproxy,
# nginx) of the same run, higher is better (round trips inverted, so that a shorter one scores higher). Each bar
# stands at the median over the runs, its error bar from the least to the greatest.
#
#   bench/bench_median.sh 3 bench-runs; bench/bench_chart.sh bench-runs/chart.tsv [PNG]
#
# Writes docs/images/bench.png, or PNG when given.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/bench_chart.sh CHART-DATA [PNG]" >&2; exit 2; }
input=$(realpath -m "$1")
png=$(realpath -m "${2:-$(dirname "$0")/../docs/images/bench.png}")
source "$(dirname "$0")/../scripts/lib.sh"
install_packages "${chart_packages[@]}"

grep -q '^"' "$input" || { echo "no chart data in $input" >&2; exit 1; }
caption=$(sed -n 's/^# caption: //p' "$input" | tr -d '"')

gnuplot <<EOF
set terminal pngcairo size 1000,460 font "Liberation Sans,10"
set output "$png"
set title "Each figure against the best of socat, socat -b 262144, rinetd, redir, haproxy and nginx (1 = best peer; higher is better)"
set label 1 "$caption" at screen 0.5, screen 0.03 center font ",9" noenhanced
set style data histograms
set style histogram errorbars gap 1.5 lw 1.2
set errorbars lc rgb "#222222"
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside top center horizontal
set bmargin 5
set yrange [0:*]
set grid ytics
set ytics nomirror
set xtics nomirror
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 lc rgb "#555555"
plot "$input" using 2:3:4:xtic(1) title "socat" lc rgb "#c6dbef", \
     "" using 5:6:7 title "socat -b 262144" lc rgb "#9ecae1", \
     "" using 8:9:10 title "rinetd" lc rgb "#6baed6", \
     "" using 11:12:13 title "redir" lc rgb "#3182bd", \
     "" using 14:15:16 title "haproxy" lc rgb "#a1d99b", \
     "" using 17:18:19 title "nginx" lc rgb "#31a354", \
     "" using 20:21:22 title "TarnixDNS" lc rgb "#e31a1c", \
     "" using 23:24:25 title "TarnixDNS, monitor visible" lc rgb "#fb9a99"
EOF
echo "$png"
