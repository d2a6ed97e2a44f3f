# The comparison chart: build seconds per data set and lookups per second,
# each system a bar, log scales. Set `build`, `lookup` (the files chart.awk
# writes) and `out` (the PNG) with -e.
set terminal pngcairo size 1600,700 font "sans,10"
set output out
set datafile separator "\t"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set termoption noenhanced
set logscale y
set format y "%g"
set grid ytics
set key below horizontal maxrows 3
set xtics nomirror
set multiplot layout 1,2
# The last build column is dd: grey, as the limit rather than a store (with
# every store present, the ninth).
set linetype 9 linecolor rgb "#999999"
set title "Build: seconds to a finished file (log scale, lower is better)"
set ylabel "seconds"
plot for [i=2:*] build using i:xtic(1) title columnheader(i)
set title "Lookups: keys per second, single thread (log scale, higher is better)"
set ylabel "lookups per second"
# After the stores come pindrel's loaded and batched rates, in pindrel's hue.
set linetype 9 linecolor rgb "#c9a0dc"
set linetype 10 linecolor rgb "#a070c0"
set linetype 11 linecolor rgb "#6a2c8a"
plot for [i=2:*] lookup using i:xtic(1) title columnheader(i)
unset multiplot
