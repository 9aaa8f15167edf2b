#!/usr/bin/env bash
# Draws the README's benchmark chart from the output of bench/run.sh: each forwarder's figure
# divided by the best peer's (socat, socat -b 262144, rinetd), higher is better; round trips
# are inverted so that a shorter one scores higher.
#
#   bench/run.sh > docs/bench-latest.md; bench/bench_chart.sh docs/bench-latest.md
#
# Writes docs/images/bench.png.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
input=${1:?usage: bench/bench_chart.sh BENCH_OUTPUT}
install_packages "${chart_packages[@]}"

data=$(mktemp)
trap 'rm -f "$data"' EXIT

# Rows of the table: label, row title, "higher" or "lower" is better.
awk -F'|' '
    function first(cell) { split(cell, parts, " "); return parts[1] + 0 }
    function row(label, better) {
        best = 0
        for (c = 4; c <= 6; c++) {
            v = first($c)
            if (v > 0 && (best == 0 || (better == "higher" ? v > best : v < best))) best = v
        }
        printf "\"%s\"", label
        for (c = 4; c <= 8; c++) {
            v = first($c)
            printf " %.3f", (v <= 0 || best == 0) ? 0 : (better == "higher" ? v / best : best / v)
        }
        printf "\n"
    }
    $2 ~ /^ bulk client to remote/ { row("bulk up", "higher") }
    $2 ~ /^ bulk remote to client/ { row("bulk down", "higher") }
    $2 ~ /^ 64-byte round trip, median/ { row("round trip", "lower") }
    $2 ~ /^ sessions\/s, remote closes first/ { row("sessions,\\nremote closes", "higher") }
    $2 ~ /^ sessions\/s, client closes first/ { row("sessions,\\nclient closes", "higher") }
    $2 ~ /^ 20 bulk sessions at once/ { row("20 bulk\\nsessions", "higher") }
' "$input" >"$data"
[ -s "$data" ] || { echo "no benchmark table in $input" >&2; exit 1; }
when=$(grep -m1 -E '^[0-9]{4}-[0-9]{2}-[0-9]{2},' "$input" || true)

gnuplot <<EOF
set terminal pngcairo size 820,420 font "Liberation Sans,10"
set output "docs/images/bench.png"
set title "Each figure against the best of socat, socat -b 262144 and rinetd (1 = best peer; higher is better)\n{/*0.85 $when}"
set style data histograms
set style histogram clustered gap 1.5
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside top center horizontal
set bmargin 4
set yrange [0:*]
set grid ytics
set ytics nomirror
set xtics nomirror
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 lc rgb "#555555"
plot "$data" using 2:xtic(1) title "socat" lc rgb "#9ecae1", \
     "" using 3 title "socat -b 262144" lc rgb "#6baed6", \
     "" using 4 title "rinetd" lc rgb "#3182bd", \
     "" using 5 title "TarnixDNS" lc rgb "#e31a1c", \
     "" using 6 title "TarnixDNS, monitor visible" lc rgb "#fb9a99"
EOF
echo docs/images/bench.png
