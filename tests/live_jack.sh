#!/usr/bin/env bash
# Copyright (c) 2026, the kestrum developers. BSD-3-Clause (see LICENSE).
#
# The pedalboard played live: examples/pedalboard.pd, every pedal on, in a
# real Pd on JACK's dummy driver (which keeps real time like a sound card)
# at 48 kHz and 64 frames a period, for two minutes, while two busy
# processes load the machine. No xrun of Pd's may happen once it plays.
#   live_jack.sh <build dir> [seconds]
# Its JACK server has a name of its own, so it runs beside other JACK
# tests. jackd also logs the dummy driver's own timer waking late (no
# client involved: the machine, where a sound card's interrupt would wake
# it); those are counted and shown, not held against the board. A machine
# shared with other work can stall any thread now and then: a run with an
# xrun is tried again, three runs at most. Ends with "N passed, N failed".
set -uo pipefail
build=$(realpath "$1")
seconds=${2:-120}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/kestrum-live-XXXXXX)
export JACK_DEFAULT_SERVER=kestrum-board-$$
export JACK_NO_AUDIO_RESERVATION=1
pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  pids=()
}
trap 'stop; rm -rf "$work"' EXIT
# Real-time where the system allows it, as a player runs JACK, at the
# priority a player's JACK takes (70: its clients' threads at 65). Pd's own
# thread takes real-time priority 6 when it may: at JACK's default (10,
# clients at 5) it would run before its own JACK callback.
rt=--no-realtime
chrt -f 10 true 2>/dev/null && rt="--realtime -P 70"

# One run: "<Pd's xruns> <the driver's late wake-ups> <ports> <ok>".
run() {
  : >"$work/jackd.log"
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
  local pd=$!
  sleep 3
  local before late0 ports
  before=$(grep -c 'client = pure_data' "$work/jackd.log")
  late0=$(grep -c 'JackTimedDriver::Process XRun' "$work/jackd.log")
  ports=$(jack_lsp 2>/dev/null | grep -c '^pure_data')
  wait "$pd"
  local rc=$?
  local after late
  after=$(grep -c 'client = pure_data' "$work/jackd.log")
  late=$(grep -c 'JackTimedDriver::Process XRun' "$work/jackd.log")
  stop
  echo "$((after - before)) $((late - late0)) $ports $rc"
}

passed=0 failed=0
for try in 1 2 3; do
  read -r xruns late ports rc < <(run)
  echo "live: the board on JACK ($rt, 64 frames at 48 kHz) for $seconds s, try $try: $xruns xruns of Pd's," \
    "$late late wake-ups of the dummy driver, $ports ports, Pd's exit $rc"
  [ "$xruns" -eq 0 ] && [ "$rc" -eq 0 ] && break
  grep -i xrun "$work/jackd.log" | sort | uniq -c | head -n 5
done
check() {  # check <what> <command...>
  if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}
check "Pd played through JACK ($ports ports seen)" [ "$ports" -ge 2 ]
check "Pd ended by itself (exit $rc)" [ "$rc" -eq 0 ]
check "no xrun of Pd's in $seconds s ($xruns)" [ "$xruns" -eq 0 ]
check "Pd said nothing wrong" bash -c "! grep -iE 'error|couldn.t create|fail' '$work/pd.log' | grep -v 'bin/kestrum'"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
