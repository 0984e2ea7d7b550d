#!/usr/bin/env bash
# Draws the matrix of bench/peers/udp_wan.sh: goodput against loss, one line per protocol, one
# panel per round-trip time, as an SVG (gnuplot, Debian gnuplot-nox). A time-out or a failed
# run is drawn at 0 MB/s with a cross, so it cannot pass for a missing point.
#   usage: bench/peers/lib/udp_wan_plot.sh LOG OUT.svg   (LOG holds the WANCELL lines)
set -u
log=${1:?usage: udp_wan_plot.sh LOG OUT.svg}
out=${2:?usage: udp_wan_plot.sh LOG OUT.svg}
command -v gnuplot >/dev/null || { echo "skip: no gnuplot (Debian package gnuplot-nox)"; exit 0; }
grep -q '^WANCELL ' "$log" || { echo "skip: no WANCELL lines in $log"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

protos=$(awk '$1 == "WANCELL" && !seen[$4]++ {printf "%s ", $4}' "$log")
rtts=$(awk '$1 == "WANCELL" && !seen[$2]++ {printf "%s ", $2}' "$log")
# One block per RTT (blocks apart by two blank lines): loss, then per protocol the goodput
# (NaN when not a number) and the failure mark (0 where the run timed out or failed, else NaN).
awk -v protos="$protos" -v rtts="$rtts" '
    $1 == "WANCELL" { v[$2, $3, $4] = $5; if (!seenl[$2, $3]++) losses[$2] = losses[$2] " " $3 }
    END {
        np = split(protos, p, " "); nr = split(rtts, r, " ")
        for (i = 1; i <= nr; ++i) {
            nl = split(losses[r[i]], l, " ")
            for (j = 1; j <= nl; ++j) {
                line = l[j]
                for (k = 1; k <= np; ++k) {
                    x = v[r[i], l[j], p[k]]
                    if (x ~ /^[0-9.]+$/) line = line " " x " NaN"
                    else if (x == "") line = line " NaN NaN"
                    else line = line " NaN 0"
                }
                print line
            }
            print ""; print ""
        }
    }' "$log" >"$tmp/cells.dat"

title() {
    case "$1" in
        vzkit) echo "vzkit udp-send" ;; bbr) echo "TCP bbr" ;; cubic) echo "TCP cubic" ;;
        udt) echo "UDT" ;; *) echo "$1" ;;
    esac
}
nr=$(wc -w <<<"$rtts")
nudge=$(awk '$1 == "WANCELL" && $3 > m {m = $3} END {print (m > 0 ? m : 1) * 0.025}' "$log")
{
    echo "set terminal svg size $((380 * nr + 60)),420 dynamic font 'sans,12' background '#ffffff'"
    echo "set output '$out'"
    echo "set multiplot layout 1,$nr title 'Goodput on the emulated path against random loss (a cross at 0: time-out or failure)'"
    echo "set xlabel 'loss (%)'; set ylabel 'goodput (MB/s, 10^6 bytes/s)'; set grid"
    # One scale for every panel, with room above the lines for the key.
    ymax=$(awk '$1 == "WANCELL" && $5 ~ /^[0-9.]+$/ && $5 > m {m = $5} END {print (m > 0 ? m * 1.6 : 1)}' "$log")
    echo "set yrange [0:$ymax]; set offsets 0.2, 0.2, 0, 0; set key top right box opaque"
    echo "set xtics ($(awk '$1 == "WANCELL" && !seen[$3]++ {printf "%s%s", (n++ ? "," : ""), $3}' "$log"))"
    i=0
    for rtt in $rtts; do
        echo "set title 'RTT $rtt ms'"
        plot="plot"
        k=0
        for p in $protos; do
            col=$((2 + 2 * k))
            [ "$plot" != plot ] && plot+=","
            plot+=" '$tmp/cells.dat' index $i using 1:$col with linespoints lw 2 pt 7 lc $((k + 1)) title '$(title "$p")'"
            # Crosses of different protocols at one loss sit side by side.
            plot+=", '' index $i using (\$1 + $k * $nudge):$((col + 1)) with points pt 2 ps 2 lw 2"
            plot+=" lc $((k + 1)) notitle"
            k=$((k + 1))
        done
        echo "$plot"
        i=$((i + 1))
    done
    echo "unset multiplot"
} >"$tmp/plot.gp"
gnuplot "$tmp/plot.gp" 2>"$tmp/gnuplot.err" || { cat "$tmp/gnuplot.err" >&2; exit 1; }
echo "drew $out ($nr panels: $rtts ms)"
