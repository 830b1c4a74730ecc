#!/usr/bin/env bash
# Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
#
# kestrum.lv2 in Debian's own LV2 hosts and tools:
#   hosts.sh <build dir> render   lv2apply (lilv-utils) renders takes through
#                                 each pedal's plugin at its defaults: the
#                                 renderer's output for the same take and effect
#                                 in real Pd, bit for bit, 64 samples (the
#                                 latency the plugin reports) later
#   hosts.sh <build dir> turtle   the bundle's Turtle against LV2's own schemas
#                                 (sord_validate); the binary exports
#                                 lv2_descriptor alone and needs only the C and
#                                 C++ runtimes
#   hosts.sh <build dir> jack     jalv runs a plugin for 60 s on JACK's dummy
#                                 driver at 64 frames a period: no xrun
# Ends with "N passed, N failed".
set -uo pipefail
build=$(realpath "$1")
part=$2
here=$(cd "$(dirname "$0")" && pwd)
export LV2_PATH=$build/lv2-path
bundle=$LV2_PATH/kestrum.lv2
base=https://kestrum.example.org/lv2/
pedals=(noisegate overdrive octaverup flanger tremolo eco volumepedal)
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
    bash -c "for p in ${pedals[*]}; do lv2info $base\$p | grep -q 'Has latency: *yes' || exit 1; done"
  check "the binary exports lv2_descriptor alone" \
    bash -c "[ \"\$(nm -D --defined-only '$bundle/kestrum.so' | awk '{print \$3}')\" = lv2_descriptor ]"
  check "the binary needs only the C and C++ runtimes" \
    bash -c "readelf -d '$bundle/kestrum.so' | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | \
      grep -vxE 'libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libc\.so\.6|ld-linux.*' | { ! grep .; }"
  ;;
jack)
  # A JACK server of our own (a name no other run shares), real-time where
  # the system allows it, as a player runs one; one jalv with the flanger
  # for a minute. The xruns counted are those after the client's start.
  export JACK_DEFAULT_SERVER=kestrum-lv2-$$
  export JACK_NO_AUDIO_RESERVATION=1
  rt=--no-realtime
  chrt -f 10 true 2>/dev/null && rt=--realtime
  jackd $rt -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 64 >"$work/jackd.log" 2>&1 &
  jack=$!
  for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
  # jalv reads commands on its standard input: a pipe kept open holds it.
  (sleep 64 | timeout 70 jalv -n kestrum-flanger "${base}flanger" >"$work/jalv.log" 2>&1) &
  client=$!
  sleep 3
  started=$(grep -c -i xrun "$work/jackd.log")
  sleep 60
  running=$(jack_lsp 2>/dev/null | grep -c '^kestrum-flanger')
  ended=$(grep -c -i xrun "$work/jackd.log")
  wait "$client"
  kill "$jack" 2>/dev/null
  wait "$jack" 2>/dev/null
  check "jalv ran the flanger for a minute ($rt; $running ports seen)" [ "$running" -ge 2 ]
  check "no xrun in the minute ($((ended - started)) in jackd's log, $started before)" [ "$ended" -eq "$started" ]
  check "jalv said nothing wrong" bash -c "! grep -iE 'error|fail' '$work/jalv.log'"
  ;;
*)
  echo "usage: hosts.sh <build dir> render|turtle|jack" >&2
  exit 2
  ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
