# Draws the benchmark's plots from the .dat files that the driver wrote.
#   gnuplot -e "dir='build/bench'; what='inproc'" bench/plot.gp
#   (inproc, provider, wakeup, scaling, realstack)
set terminal pngcairo size 1100,620 noenhanced font ",10"
set datafile missing "-"
set datafile separator "\t"
set key top left
set grid ytics

if (what eq "inproc") {
  set output dir."/inproc.png"
  set title "Time per call on the in-process PC/SC library (median, bars: 5th-95th percentile)"
  set ylabel "microseconds per call (log scale)"
  set logscale y
  set yrange [0.003:*]
  set style data histogram
  set style histogram errorbars gap 2 lw 1
  set style fill solid 0.8 border -1
  set boxwidth 0.9
  set xtics scale 0
  plot dir."/inproc.dat" using 2:3:4:xtic(1) title "bridge", \
       "" using 5:6:7 title "JNI floor", \
       "" using 8:9:10 title "C floor", \
       "" using 11:12:13 title "javax.smartcardio"
}

if (what eq "provider") {
  set output dir."/provider.png"
  set title "CardChannel.transmit on the in-process PC/SC library (median, bars: 5th-95th percentile)"
  set ylabel "microseconds per call"
  set yrange [0:*]
  set style data histogram
  set style histogram errorbars gap 2 lw 1
  set style fill solid 0.8 border -1
  set boxwidth 0.9
  set xtics scale 0
  plot dir."/provider.dat" using 2:3:4:xtic(1) title "bridge (SCardTransmit)", \
       "" using 5:6:7 title "API floor (bridge + CommandAPDU.getBytes + new ResponseAPDU)", \
       "" using 8:9:10 title "Talvoric provider", \
       "" using 11:12:13 title "JDK's provider"
}

if (what eq "wakeup") {
  set output dir."/wakeup.png"
  set title "waitForCardPresent through the Talvoric provider: time from the insertion to the return"
  set xlabel "wake-up latency / poll interval"
  set ylabel "fraction of trials"
  set xrange [0:1.2]
  set yrange [0:1]
  set key bottom right
  plot dir."/wakeup.dat" using ($2/100):1 with steps lw 2 title "interval 100 ms (default)", \
       "" using ($3/20):1 with steps lw 2 title "interval 20 ms", \
       "" using ($4/5):1 with steps lw 2 title "interval 5 ms", \
       x with lines dt 2 lc "gray" title "uniform over one interval"
}

if (what eq "scaling") {
  set output dir."/scaling.png"
  set title "SCardTransmit throughput on N threads, relative to one thread (median, bars: 5th-95th percentile)"
  set xlabel "threads"
  set ylabel "throughput / one thread's"
  set xrange [0.5:8.5]
  set yrange [0:*]
  set xtics (1, 2, 4, 8)
  plot dir."/scaling.dat" using 1:2:3:4 with yerrorlines lw 2 title "bridge", \
       "" using 1:5:6:7 with yerrorlines lw 2 title "JNI floor", \
       "" using 1:8:9:10 with yerrorlines lw 2 title "C floor", \
       "" using 1:11:12:13 with yerrorlines lw 1 dt 4 title "JNI floor without FindClass", \
       "" using 1:14:15:16 with yerrorlines lw 1 dt 4 title "FindClass alone", \
       "" using 1:17 with lines dt 2 lc "gray" title "ideal (N)", \
       "" using 1:18 with lines dt 3 lc "red" title "goal (0.75 N)"
}

if (what eq "realstack") {
  set output dir."/realstack.png"
  set title "One APDU through a private pcscd to the virtual card (median, bars: 5th-95th percentile)"
  set ylabel "milliseconds per APDU"
  set yrange [0:*]
  set style data histogram
  set style histogram errorbars gap 2 lw 1
  set style fill solid 0.8 border -1
  set boxwidth 0.6
  set key off
  plot dir."/realstack.dat" using 2:3:4:xtic(1) title "per APDU"
}
