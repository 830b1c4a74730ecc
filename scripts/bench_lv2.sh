#!/usr/bin/env bash
# The LV2 plugins' speed (not part of the tests), side by side in one run:
#   1. kestrum's tremolo, flanger and echo against guitarix's plugins for
#      the same job (gx_tremolo, gx_flanger, gx_echo_stereo), in the lilv
#      host of tests/lv2 at 64-frame blocks, on the same take;
#   2. each kestrum plugin against the same patch (adc~, the object, dac~,
#      the bundle's own <plugin>.pd) in Debian's Pd, -nosound -batch, both
#      on silence (what adc~ gives without a sound card): the wrapper's cost.
#   scripts/bench_lv2.sh [seconds of audio, default 1800: Pd's CPU time is
#   counted in milliseconds, and a tremolo takes 2 ns a sample]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh guitarix-lv2
seconds=${1:-1800}
build=build
[ -x $build/lv2/kestrum_lv2_host ] || scripts/build.sh
host=$build/lv2/kestrum_lv2_host
bundle=$PWD/$build/lv2-path/kestrum.lv2
export LV2_PATH=$PWD/$build/lv2-path:/usr/lib/lv2
k=https://kestrum.example.org/lv2/
gx=http://guitarix.sourceforge.net/plugins/
echo "== machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== CPU per sample at 64-frame blocks, 48 kHz, $seconds s of a take (averaged over rounds of one second)"
out=$($host bench "$seconds" take "${k}tremolo" "${gx}gx_tremolo#_tremolo" "${k}flanger" \
  "${gx}gx_flanger#_flanger" "${k}eco" "${gx}gx_echo_stereo#_echo_stereo")
echo "$out"
ns() { echo "$out" | awk -v u="$1" '$1 == u { print $2 }'; }
for pair in "tremolo gx_tremolo#_tremolo" "flanger gx_flanger#_flanger" "eco gx_echo_stereo#_echo_stereo"; do
  set -- $pair
  echo "kestrum $1 / guitarix ${2%%#*}: $(awk -v a="$(ns "$k$1")" -v b="$(ns "$gx$2")" 'BEGIN { printf "%.2f", a / b }')"
done
echo
echo "== the plugin against the same patch in Debian's Pd ($(pd -version 2>&1 | head -1 | cut -d' ' -f1-2)), on silence"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The plugin's patch beside a driver that sends it the controls' defaults,
# switches DSP on and quits after <seconds> of logical time.
write_driver() {  # write_driver <plugin> <seconds>
  local p=$1 s=$2 c v
  {
    echo "#N canvas 0 0 400 300 12;"
    echo "#X obj 10 10 loadbang;"
    echo "#X obj 10 40 t b b;"
    echo "#X obj 10 70 delay $((s * 1000));"
    echo "#X msg 10 100 \; pd quit;"
    printf '#X msg 100 70'
    for c in $(sed -n 's/^#X obj [0-9]* [0-9]* r kestrum-\([A-Za-z]*\);$/\1/p' "$bundle/$p.pd"); do
      v=$(grep -A2 "lv2:symbol \"$c\"" "$bundle/kestrum.ttl" | sed -n 's/.*lv2:default \([^ ]*\) ;/\1/p' | head -1)
      printf ' \\; kestrum-%s %s' "$c" "$v"
    done
    echo ' \; pd dsp 1;'
    echo "#X connect 0 0 1 0;"
    echo "#X connect 1 0 2 0;"
    echo "#X connect 1 1 4 0;"
    echo "#X connect 2 0 3 0;"
  } >"$tmp/driver.pd"
  cp "$bundle/$p.pd" "$tmp/"
}
pdtime() {  # pdtime <plugin> <seconds>: Pd's user + system CPU seconds
  write_driver "$1" "$2"
  (cd "$tmp" && TIMEFORMAT='%U %S' && { time pd -nogui -nosound -batch -noprefs -r 48000 \
    -path "$repo/$build" -lib kestrum -open "$1.pd" -open driver.pd >/dev/null 2>&1; } 2>&1) |
    awk '{ print $1 + $2 }'
}
repo=$PWD
for p in tremolo flanger eco; do
  # Loading and quitting (a run of no time) taken off.
  long=$(pdtime "$p" "$seconds")
  short=$(pdtime "$p" 0)
  inpd=$(awk -v a="$long" -v b="$short" -v n="$((seconds * 48000))" 'BEGIN { printf "%.2f", (a - b) / n * 1e9 }')
  plugin=$($host bench "$seconds" silence "$k$p" | awk '{ print $2 }')
  echo "$p: plugin $plugin ns/sample, Pd $inpd ns/sample, plugin / Pd $(awk -v a="$plugin" -v b="$inpd" 'BEGIN { printf "%.2f", a / b }')"
done
