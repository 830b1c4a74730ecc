#!/usr/bin/env bash
# The LV2 plugins' speed (not part of the tests), side by side in one run:
#   1. kestrum's tremolo, flanger, echo and cabinet against guitarix's
#      plugins for the same job (gx_tremolo, gx_flanger, gx_echo_stereo,
#      gx_cabinet), in the lilv host of tests/lv2 at 64-frame blocks, on the
#      same take;
#   2. each kestrum plugin against the same patch in Debian's Pd (the
#      bundle's own <plugin>.pd, its ends adc~ and dac~), -nosound -batch,
#      both on silence (what adc~ gives without a sound card): the
#      wrapper's cost.
#      Seven pairs, the plugin's run right after Pd's, each over <span>
#      seconds of logical time; the median of the pairs' ratios (the
#      machine's load moves between pairs, not much within one).
#   scripts/bench_lv2.sh [seconds of audio for 1, default 1800] [span for 2,
#   default 6000: a tremolo takes 1 ns a sample in Pd, 0.3 s of CPU for 6000 s]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh guitarix-lv2
seconds=${1:-1800}
span=${2:-6000}
pairs=7
build=build
[ -x $build/lv2/kestrum_lv2_host ] || scripts/build.sh
host=$build/lv2/kestrum_lv2_host
bundle=$PWD/$build/lv2-path/kestrum.lv2
export LV2_PATH=$PWD/$build/lv2-path:/usr/lib/lv2
k=urn:kestrum:
gx=http://guitarix.sourceforge.net/plugins/
echo "== machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== CPU per sample at 64-frame blocks, 48 kHz, $seconds s of a take (averaged over rounds of one second)"
out=$($host bench "$seconds" take "${k}tremolo" "${gx}gx_tremolo#_tremolo" "${k}flanger" \
  "${gx}gx_flanger#_flanger" "${k}eco" "${gx}gx_echo_stereo#_echo_stereo" "${k}cabinet" \
  "${gx}gx_cabinet#CABINET")
echo "$out"
ns() { echo "$out" | awk -v u="$1" '$1 == u { print $2 }'; }
for pair in "tremolo gx_tremolo#_tremolo" "flanger gx_flanger#_flanger" "eco gx_echo_stereo#_echo_stereo" \
  "cabinet gx_cabinet#CABINET"; do
  set -- $pair
  echo "kestrum $1 / guitarix ${2%%#*}: $(awk -v a="$(ns "$k$1")" -v b="$(ns "$gx$2")" 'BEGIN { printf "%.2f", a / b }')"
done
echo
echo "== the plugin against the same patch in Debian's Pd ($(pd -version 2>&1 | head -1 | cut -d' ' -f1-2)), on silence:"
echo "   $pairs pairs of $span s, the median of plugin / Pd"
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
  sed 's/ lv2in~;$/ adc~ 1;/; s/ lv2out~;$/ dac~ 1;/' "$bundle/$p.pd" >"$tmp/$p.pd"
}
pdtime() {  # pdtime <plugin> <seconds>: Pd's user + system CPU seconds
  write_driver "$1" "$2"
  (cd "$tmp" && TIMEFORMAT='%3U %3S' && { time pd -nogui -nosound -batch -noprefs -r 48000 \
    -path "$repo/$build" -lib kestrum -open "$1.pd" -open driver.pd >/dev/null 2>&1; } 2>&1) |
    awk '{ print $1 + $2 }'
}
repo=$PWD
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for p in tremolo flanger eco; do
  ratios="" plugins="" pds=""
  for _ in $(seq $pairs); do
    # Loading and quitting (a run of no time) taken off.
    long=$(pdtime "$p" "$span")
    short=$(pdtime "$p" 0)
    inpd=$(awk -v a="$long" -v b="$short" -v n="$((span * 48000))" 'BEGIN { printf "%.3f", (a - b) / n * 1e9 }')
    plugin=$($host bench "$span" silence "$k$p" | awk '{ print $2 }')
    ratios+=" $(awk -v a="$plugin" -v b="$inpd" 'BEGIN { printf "%.3f", a / b }')"
    plugins+=" $plugin" pds+=" $inpd"
  done
  echo "$p: plugin $(echo $plugins | median) ns/sample, Pd $(echo $pds | median) ns/sample," \
    "plugin / Pd $(echo $ratios | median) [pairs:$ratios]"
done
