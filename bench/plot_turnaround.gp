# SPDX-License-Identifier: Apache-2.0
# The turnaround's distribution against its floor: a histogram (left axis)
# and the cumulative share (right axis) of the frame-to-ACK times, one
# series per CSV file, with the floor and the target marked.
#
#   gnuplot -e "files='build/turnaround.csv'; out='docs/turnaround.png'" \
#           bench/plot_turnaround.gp
#
# Each CSV: a header line, then one line per frame, "FRAME,MILLISECONDS"
# (the frame's number and its last byte to the ACK). Optional: floor_ms
# (default 30 ms: the 10 ms read time-out and the 20 ms pause before a frame
# is handled), target (default floor + 2 ms), bin (default 0.25 ms).
if (!exists("files")) { print "plot_turnaround.gp: set files='A.csv ...'"; exit status 2 }
if (!exists("out")) out = "turnaround.png"
if (!exists("floor_ms")) floor_ms = 30.0
if (!exists("target")) target = floor_ms + 2.0
if (!exists("bin")) bin = 0.25

set datafile separator ","
set terminal pngcairo size 960,540 font "DejaVu Sans,11"
set output out
# The header line of each file names its columns.
set key top right opaque box
set title "Frame to ACK: distribution of the turnaround against its floor"
set xlabel "last byte of a frame to its ACK (ms)"
set ylabel "share of frames per ".sprintf("%.2g", bin)." ms"
set y2label "share of frames at or below (cumulative)"
set ytics nomirror
set y2tics 0, 0.1, 1
set y2range [0:1]
set yrange [0:*]
set grid x y2
set style fill transparent solid 0.35 noborder

# The x range: from just below the floor to past the largest time.
xmax = target
do for [f in files] {
  stats f using 2 nooutput name "T"
  if (T_max > xmax) { xmax = T_max }
}
set xrange [floor_ms - 1 : xmax + 1]

set arrow 1 from floor_ms, graph 0 to floor_ms, graph 1 nohead lw 2 lc rgb "#c00000"
set label 1 sprintf("floor %g ms", floor_ms) at floor_ms, graph 0.96 offset 0.5, 0 tc rgb "#c00000"
set arrow 2 from target, graph 0 to target, graph 1 nohead lw 2 dt 2 lc rgb "#606060"
set label 2 sprintf("target %g ms", target) at target, graph 0.90 offset 0.5, 0 tc rgb "#606060"

binned(x) = bin * floor(x / bin) + bin / 2.0
set boxwidth bin absolute

plot for [f in files] f using (binned($2)):(1) smooth fnormal with boxes title columnhead(2), \
     for [f in files] f using 2:(1) smooth cnormal axes x1y2 lw 2 title columnhead(2)." (cumulative)"
