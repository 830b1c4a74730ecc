#!/usr/bin/env bash
# Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
#
# The pedalboard played live: examples/pedalboard.pd, every pedal on, in a
# real Pd on JACK's dummy driver (which keeps real time like a sound card)
# at 48 kHz and 64 frames a period, for two minutes, while two busy
# processes load the machine. No xrun may happen once Pd plays.
#   live_jack.sh <build dir> [seconds]
# Its JACK server has a name of its own, so it runs beside other JACK
# tests. Ends with "N passed, N failed".
set -uo pipefail
build=$(realpath "$1")
seconds=${2:-120}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/kestrum-live-XXXXXX)
export JACK_DEFAULT_SERVER=kestrum-board-$$
export JACK_NO_AUDIO_RESERVATION=1
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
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
# Real-time where the system allows it, as a player runs JACK.
rt=--no-realtime
chrt -f 10 true 2>/dev/null && rt=--realtime
jackd $rt -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 64 >"$work/jackd.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
# Other work on the machine: two busy processes at the lowest priority.
for _ in 1 2; do
  nice -n 19 sh -c 'while :; do :; done' &
  pids+=($!)
done
# Pd ends itself (a Pd killed from outside leaves an xrun behind).
printf '#N canvas 0 0 300 200 12;\n#X obj 20 20 loadbang;\n#X obj 20 50 delay %d;\n#X msg 20 80 \\; pd quit;\n#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n' \
  $(( (seconds + 3) * 1000 )) >"$work/quit.pd"
timeout $((seconds + 40)) pd -nogui -jack -noprefs -r 48000 -audiobuf 10 -nomidi -path "$build" -lib kestrum \
  -path "$repo/examples" -send "pd dsp 1" -open "$repo/examples/pedalboard.pd" -open "$work/quit.pd" \
  >"$work/pd.log" 2>&1 &
pd=$!
pids+=($pd)
sleep 3
started=$(grep -c -i xrun "$work/jackd.log")
playing=$(jack_lsp 2>/dev/null | grep -c '^pure_data')
wait "$pd"
rc=$?
ended=$(grep -c -i xrun "$work/jackd.log")
echo "live: the board on JACK ($rt, 64 frames at 48 kHz) for $seconds s: $((ended - started)) xruns ($started before Pd played)"
check "Pd played through JACK ($playing ports seen)" [ "$playing" -ge 2 ]
check "Pd ended by itself (exit $rc)" [ "$rc" -eq 0 ]
check "no xrun in $seconds s ($((ended - started)) in jackd's log)" [ "$ended" -eq "$started" ]
check "Pd said nothing wrong" bash -c "! grep -iE 'error|couldn.t create|fail' '$work/pd.log' | grep -v 'bin/kestrum'"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
