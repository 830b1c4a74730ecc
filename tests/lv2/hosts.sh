#!/usr/bin/env bash
# Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
#
# kestrum.lv2 in Debian's own LV2 hosts and tools:
#   hosts.sh <build dir> render   lv2apply (lilv-utils) renders takes through
#                                 each pedal's plugin at its defaults: the
#                                 renderer's output for the same take and effect
#                                 in real Pd, bit for bit, 64 samples (the
#                                 plugin's tick) later; and through the board's
#                                 plugin: the renderer's board
#                                 (examples/pedalboard~.pd in real Pd), the
#                                 same way
#   hosts.sh <build dir> turtle   the bundle's Turtle against LV2's own schemas
#                                 (sord_validate); the binary exports
#                                 lv2_descriptor alone and needs only the C and
#                                 C++ runtimes
#   hosts.sh <build dir> jack     jalv runs the board's plugin for 60 s on
#                                 JACK's dummy driver at 64 frames a period: no
#                                 xrun
# Ends with "N passed, N failed".
set -uo pipefail
build=$(realpath "$1")
part=$2
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
export LV2_PATH=$build/lv2-path
bundle=$LV2_PATH/kestrum.lv2
base=urn:kestrum:
pedals=(noisegate overdrive octaverup flanger tremolo eco volumepedal)
plugins=("${pedals[@]}" board cabinet)
work=$(mktemp -d /tmp/kestrum-lv2-XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() {  # check <what> <command...>
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
    echo "$out" | head -n 20
  fi
}

# cabinet_patch <take> <response> <out>: a patch that plays <take> from an
# array through [cabinet~] with <response> (a WAV read into an array) and
# records its output from the same first tick, writes <out> (32-bit float)
# once the take is through, and quits.
cabinet_patch() {
  local n rate
  n=$(soxi -s "$1")
  rate=$(soxi -r "$1")
  printf '%s\n' "#N canvas 0 0 600 400 12;" \
    "#X obj 20 20 loadbang;" \
    "#X obj 20 50 t b b b;" \
    "#X msg 200 80 read $1 in \\, read -resize $2 ir;" \
    "#X obj 200 110 soundfiler;" \
    "#X msg 110 80 \\; pd dsp 1;" \
    "#X obj 20 140 tabplay~ in;" \
    "#X obj 20 170 kestrum/cabinet~ ir;" \
    "#X obj 20 200 tabwrite~ out;" \
    "#X obj 300 140 delay $((n * 1000 / rate + 100));" \
    "#X obj 300 170 t b b;" \
    "#X msg 380 200 write -bytes 4 $3 out;" \
    "#X obj 380 230 soundfiler;" \
    "#X msg 300 260 \\; pd quit;" \
    "#X obj 20 300 array define in $n;" \
    "#X obj 200 300 array define out $n;" \
    "#X obj 380 300 array define ir;" \
    "#X connect 0 0 1 0;" "#X connect 1 2 2 0;" "#X connect 2 0 3 0;" "#X connect 1 1 4 0;" \
    "#X connect 1 0 5 0;" "#X connect 1 0 7 0;" "#X connect 1 0 8 0;" "#X connect 5 0 6 0;" \
    "#X connect 6 0 7 0;" "#X connect 8 0 9 0;" "#X connect 9 1 10 0;" "#X connect 10 0 11 0;" \
    "#X connect 9 0 12 0;"
}

case $part in
render)
  # Two takes: plucked notes with a silence (the gate closes) and a noise
  # floor, in 32-bit float at 48 kHz and 16-bit at 44.1 kHz.
  cd "$work"
  sox -n -r 48000 -b 32 -e floating-point -c 1 notes.wav synth 1.5 pluck 196 gain -2
  sox -n -r 48000 -b 32 -e floating-point -c 1 rest.wav trim 0 0.5
  sox -n -r 48000 -b 32 -e floating-point -c 1 floor.wav synth 1 whitenoise gain -70
  sox notes.wav rest.wav floor.wav notes.wav take48.wav
  sox take48.wav -r 44100 -b 16 take44.wav
  for t in take48 take44; do
    # The take's own length, as lv2apply gives it (no tail past its end).
    "$build/kestrum_render" --no-tail "$t.wav" renders >"$t.log" 2>&1 || { cat "$t.log"; exit 1; }
    # The plugin's output as float, whatever the take's format.
    sox "$t.wav" -b 32 -e floating-point "$t-float.wav"
    for p in "${pedals[@]}"; do
      lv2apply -i "$t-float.wav" -o "lv2-$t-$p.wav" "$base$p" >"lv2-$t-$p.log" 2>&1
      check "$p: lv2apply on $t gives the render's bits" \
        python3 "$here/compare.py" "renders/$t-$p~.wav" "lv2-$t-$p.wav" 64
    done
    # The board: the renderer's, its abstraction in Debian's Pd (no tail
    # past the take: the plugin's output is as long as its input).
    "$build/kestrum_render" --no-tail "$t.wav" renders board >"$t-board.log" 2>&1 || { cat "$t-board.log"; exit 1; }
    lv2apply -i "$t-float.wav" -o "lv2-$t-board.wav" "${base}board" >"lv2-$t-board.log" 2>&1
    check "board: lv2apply on $t gives the bits of the renderer's board" \
      python3 "$here/compare.py" "renders/$t-board.wav" "lv2-$t-board.wav" 64
    # The cabinet, each one: cabinet~ in Debian's Pd with the library's own
    # response at the take's rate.
    k=0
    for c in $(awk '!/^#/ && NF { print $1 }' "$repo/cabinets/cabinets.txt"); do
      cabinet_patch "$t-float.wav" "$repo/cabinets/$c-$(soxi -r "$t-float.wav").wav" "pd-$t-$c.wav" >"$t-$c.pd"
      timeout 120 pd -nogui -nosound -batch -noprefs -stderr -r "$(soxi -r "$t-float.wav")" -path "$build" \
        -lib kestrum -open "$t-$c.pd" >"pd-$t-$c.log" 2>&1
      lv2apply -c cabinet "$k" -i "$t-float.wav" -o "lv2-$t-$c.wav" "${base}cabinet" >"lv2-$t-$c.log" 2>&1
      check "cabinet $k ($c): lv2apply on $t gives the bits of cabinet~ in Pd" \
        python3 "$here/compare.py" "pd-$t-$c.wav" "lv2-$t-$c.wav" 64
      k=$((k + 1))
    done
  done
  ;;
turtle)
  # The machine's own architecture: a cross build may have installed
  # lv2-dev for others too, and dpkg calls the bare name ambiguous then.
  schemas=$(dpkg -L "lv2-dev:$(dpkg --print-architecture)" | grep '^/usr/lib/lv2/.*\.ttl$' | tr '\n' ' ')
  check "sord_validate finds no error in the bundle" \
    bash -c "out=\$(sord_validate -l $schemas '$bundle'/*.ttl 2>&1); echo \"\$out\" | tail -n 5; \
      echo \"\$out\" | grep -q '^Found 0 errors'"
  check "lv2info reads every plugin" \
    bash -c "for p in ${plugins[*]}; do lv2info $base\$p | grep -q 'Has latency: *yes' || exit 1; done"
  check "the binary exports lv2_descriptor alone" \
    bash -c "[ \"\$(nm -D --defined-only '$bundle/kestrum.so' | awk '{print \$3}')\" = lv2_descriptor ]"
  check "the binary needs only the C and C++ runtimes" \
    bash -c "readelf -d '$bundle/kestrum.so' | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | \
      grep -vxE 'libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libc\.so\.6|ld-linux.*' | { ! grep .; }"
  ;;
jack)
  # A JACK server of our own (a name no other run shares), real-time where
  # the system allows it, as a player runs one; one jalv with the board
  # for a minute. The xruns counted are those after the client's start.
  # On a shared machine a period can be missed whatever the client does
  # (minutes of the volume pedal's plugin, well under a microsecond a
  # period, have missed 0 to 8 here): where the board's minute has any, a
  # minute of the volume pedal's tells. The board fails when it missed
  # clearly more (more than twice as many and ten more: a run that overran
  # once every ten seconds would); else the minute says nothing of the
  # board and the test is skipped.
  export JACK_DEFAULT_SERVER=kestrum-lv2-$$
  export JACK_NO_AUDIO_RESERVATION=1
  # The server at priority 20, so its clients run at 15: a Pd started as
  # root takes real-time priority 6 (and in -batch runs flat out), and the
  # Pds of other tests on the machine would otherwise starve JACK's
  # default (10, its clients 5).
  rt=--no-realtime
  chrt -f 20 true 2>/dev/null && rt="--realtime --realtime-priority 20"
  # Its lines as they come (counted twice, below).
  stdbuf -oL -eL jackd $rt -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 64 >"$work/jackd.log" 2>&1 &
  jack=$!
  for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
  minute() {  # minute <plugin>: xruns in jackd's log in the client's minute
    local started ended client
    # jalv reads commands on its standard input: a pipe kept open holds it.
    (sleep 64 | timeout 70 jalv -n "kestrum-$1" "$base$1" >"$work/jalv-$1.log" 2>&1) &
    client=$!
    sleep 3
    started=$(grep -c -i xrun "$work/jackd.log")
    sleep 60
    jack_lsp 2>/dev/null | grep -c "^kestrum-$1" >"$work/ports-$1"
    ended=$(grep -c -i xrun "$work/jackd.log")
    wait "$client"
    echo $((ended - started))
  }
  xruns=$(minute board)
  running=$(cat "$work/ports-board")
  control=
  [ "$xruns" -eq 0 ] || control=$(minute volumepedal)
  kill "$jack" 2>/dev/null
  wait "$jack" 2>/dev/null
  check "jalv ran the board for a minute ($rt; $running ports seen)" [ "$running" -ge 2 ]
  check "jalv said nothing wrong" bash -c "! grep -iE 'error|fail' '$work/jalv-board.log'"
  if [ -n "$control" ] && [ "$xruns" -le $((2 * control + 10)) ]; then
    echo "SKIPPED: $xruns xruns in the board's minute, and $control with the volume pedal's: the machine misses periods"
    echo "$passed passed, $failed failed, 1 skipped"
    [ "$failed" -eq 0 ] && exit 77
    exit 1
  fi
  [ -z "$control" ] || control="; $control with the volume pedal"
  check "no xrun in the minute ($xruns in jackd's log$control)" [ "$xruns" -eq 0 ]
  ;;
*)
  echo "usage: hosts.sh <build dir> render|turtle|jack" >&2
  exit 2
  ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
