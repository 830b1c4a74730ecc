# Input and output of every effect: waveform on the left, spectrum on
# the right. Call with -e "dir='out'".
if (!exists("dir")) dir = "out"
effects = "noisegate~ overdrive~ octaverup~ flanger~ tremolo~ eco~ volumepedal~"
set terminal pngcairo size 1600,2100 font "sans,10"
set output dir."/effects.png"
set multiplot layout 7,2 title "kestrum: a plucked phrase through each effect (grey: input, colour: output)" font "sans,14"
set lmargin 9
do for [i=1:words(effects)] {
  e = word(effects, i)
  set title e font "sans,12" noenhanced
  unset logscale x
  set xrange [0:4.4]
  set yrange [-1:1]
  set xlabel (i == 7 ? "seconds" : "")
  set ylabel ""
  plot dir."/plot/".e.".wave" using 1:2:3 with filledcurves lc rgb "#b0b0b0" notitle, \
       "" using 1:4:5 with filledcurves lc rgb "#1f77b4" fs transparent solid 0.6 notitle
  set logscale x
  set xrange [40:12000]
  set yrange [-40:60]
  set xlabel (i == 7 ? "Hz" : "")
  set ylabel "dB"
  plot dir."/plot/".e.".spectrum" using 1:2 with lines lc rgb "#909090" notitle, \
       "" using 1:3 with lines lc rgb "#d62728" notitle
}
unset multiplot
