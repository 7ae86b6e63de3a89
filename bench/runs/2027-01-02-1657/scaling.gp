set terminal svg size 1380,420 dynamic font "sans,13" background "white"
set output "../../scaling.svg"
set multiplot layout 1,3 title "Time against cores (median ms, log scales; lower is better)"
set logscale xy 2
set xtics ("1" 1, "2" 2, "4" 4, "8" 8, "15" 15)
set xrange [0.85:17.25]
set xlabel "cores"
set ylabel "ms"
set grid
set key below horizontal samplen 2 width -2
set format y "%g"
set ytics auto
set title "R: 5,606 real pages"
plot "scaling.dat" index 0 using 1:2 with linespoints lw 2 pt 7 lc rgb "#d62728" title "linkharvest", "" index 0 using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#2ca02c" title "bound", "" index 0 using 1:4 with linespoints lw 2 pt 9 lc rgb "#1f77b4" title "rg", "" index 0 using 1:5 with linespoints lw 1 pt 6 dt 3 lc rgb "#d62728" title "linkharvest, older page open"
set title "B: one page of 1 GiB"
plot "scaling.dat" index 1 using 1:2 with linespoints lw 2 pt 7 lc rgb "#d62728" title "linkharvest", "" index 1 using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#2ca02c" title "bound", "" index 1 using 1:4 with linespoints lw 2 pt 9 lc rgb "#1f77b4" title "rg", "" index 1 using 1:5 with linespoints lw 1 pt 6 dt 3 lc rgb "#d62728" title "linkharvest, older page open"
set title "M: 100,000 small pages"
plot "scaling.dat" index 2 using 1:2 with linespoints lw 2 pt 7 lc rgb "#d62728" title "linkharvest", "" index 2 using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#2ca02c" title "bound", "" index 2 using 1:4 with linespoints lw 2 pt 9 lc rgb "#1f77b4" title "rg", "" index 2 using 1:5 with linespoints lw 1 pt 6 dt 3 lc rgb "#d62728" title "linkharvest, older page open"
unset multiplot
