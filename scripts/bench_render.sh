#!/usr/bin/env bash
# Benchmark (not a test) of the renderer side by side with sox on the same
# 10-minute stereo 48 kHz 24-bit recording (made with sox): each effect
# against sox's nearest effect, and the chain against sox's nearest chain,
# both writing 32-bit float WAV. Prints seconds and the ratio to sox.
#   scripts/bench_render.sh [build folder] [minutes]   (default build, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
minutes=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -R -n -e signed-integer -b 24 -c 2 -r 48000 "$work/take.wav" \
  synth $((minutes * 60)) sawtooth 110 sawtooth 165 tremolo 3 gain -12 2>/dev/null
seconds() {  # <command...>: wall seconds of one run
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}
sox_run() { sox "$work/take.wav" -e floating-point -b 32 "$work/sox.wav" "$@"; }
row() {  # <label> <sox effect...> -- <render arguments...>
  local label=$1 s r
  shift
  local soxargs=()
  while [ "$1" != "--" ]; do soxargs+=("$1"); shift; done
  shift
  s=$(seconds sox_run "${soxargs[@]}")
  r=$(seconds "$build/kestrum_render" "$work/take.wav" "$work/out" "$@")
  awk -v l="$label" -v x="${soxargs[*]}" -v s="$s" -v r="$r" 'BEGIN {
    printf "%-13s %6.2f s   sox %-32s %6.2f s   %5.2fx sox\n", l, r, x, s, r / s }'
}
echo "$minutes minutes, stereo, 48 kHz, 24-bit in, 32-bit float out; $(nproc) cores"
row volumepedal~ vol 1 -- volumepedal~
row tremolo~ tremolo 5 100 -- tremolo~
row flanger~ flanger 6 2.5 0 71 1 -- flanger~
row eco~ echos 0.8 1 300 0.4 -- eco~
row chain gain 0 overdrive 20 flanger 6 2.5 0 71 1 tremolo 5 100 echos 0.8 1 300 0.4 vol 1 -- chain
