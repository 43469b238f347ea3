# Latency distributions of the benchmark's subjects: the fraction of single
# moves that arrived within a given time of being sent.
#   gnuplot -e "datadir='DIR'; out='FILE.png'; series='file.dat=name ...'" latency.gp
set terminal pngcairo size 900,560 font "sans,10"
set output out
set title "Write-to-event latency of single moves, all rounds pooled (Xvfb, observer on a second connection)"
set xlabel "microseconds from sending to the observer seeing the MotionNotify (log scale)"
set ylabel "fraction of moves"
set logscale x
set grid xtics ytics mxtics
set key bottom right
set yrange [0:1]
file(i) = word(series, i)[1:strstrt(word(series, i), "=") - 1]
name(i) = word(series, i)[strstrt(word(series, i), "=") + 1:]
plot for [i = 1:words(series)] datadir . "/" . file(i) using 1:2 with lines lw 2 title name(i)
