#!/usr/bin/env bash
# Benchmark (not a test) of the renderer: a one-minute stereo 48 kHz 24-bit
# recording (made with sox) through each effect alone, the chain, and all
# of them at once; seconds of audio rendered per second of wall time.
#   scripts/bench_render.sh [build folder]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -R -n -e signed-integer -b 24 -c 2 -r 48000 "$work/take.wav" \
  synth 60 sawtooth 110 sawtooth 165 tremolo 3 gain -12 2>/dev/null
run() {  # <label> <render arguments...>
  local label=$1 t0 t1
  shift
  t0=$(date +%s.%N)
  "$build/kestrum_render" "$work/take.wav" "$work/out" "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v l="$label" -v a="$t0" -v b="$t1" -v n="$#" 'BEGIN {
    audio = (l == "every effect and the chain" ? 8 : 1) * 60
    printf "%-30s %6.2f s  %5.0f s of audio per second\n", l, b - a, audio / (b - a) }'
}
echo "one minute, stereo, 48 kHz, 24-bit; $(nproc) cores"
for e in noisegate~ overdrive~ octaverup~ flanger~ tremolo~ eco~ volumepedal~; do
  run "$e" "$e"
done
run "noisegate~ verbose=0" noisegate~ verbose=0
run "chain" chain
run "every effect and the chain"
