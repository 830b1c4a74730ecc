# Input and output of each render: waveform on the left, spectrum on the
# right, a row per render. kestrum_render runs it after a file that sets
# dir (the plot data), effects (the renders' names), out (the picture),
# seconds (the length), fmax (the spectrum's top, Hz), dbtop (its top, dB)
# and name (the input's file name).
rows = words(effects)
set terminal pngcairo size 1600,(300 * rows + 100) font "sans,10"
set output out
set multiplot layout rows,2 title "kestrum: ".name." (grey: input, colour: output)" font "sans,14" noenhanced
set lmargin 9
do for [i=1:rows] {
  e = word(effects, i)
  set title e font "sans,12" noenhanced
  unset logscale x
  set xrange [0:seconds]
  set yrange [-1:1]
  set xlabel (i == rows ? "seconds" : "")
  set ylabel ""
  plot dir."/".e.".wave" using 1:2:3 with filledcurves lc rgb "#b0b0b0" notitle, \
       "" using 1:4:5 with filledcurves lc rgb "#1f77b4" fs transparent solid 0.6 notitle
  set logscale x
  set xrange [40:fmax]
  set yrange [dbtop-100:dbtop]
  set xlabel (i == rows ? "Hz" : "")
  set ylabel "dB"
  plot dir."/".e.".spectrum" using 1:2 with lines lc rgb "#909090" notitle, \
       "" using 1:3 with lines lc rgb "#d62728" notitle
}
unset multiplot
