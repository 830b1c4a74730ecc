# What scripts/platforms.sh and scripts/debian.sh share, sourced by both:
# the step engine and the real-host suite run in one Pd.
#
# The caller sets, before sourcing: repo (the clone), logs (the folder of
# the steps' logs), jobs (test processes) and steps_label (the word each
# step line starts with); after defining its own functions it exports them
# (steps_export) for the steps to call.

declare -A ok

# run <function or command> <args...>: in a bash process of its own that
# stops at its first failing command (errexit, pipefail, errexit inside
# command substitutions too). Being a new process, it keeps its errexit
# whatever the caller's context: inside && or || or if, bash would
# otherwise ignore set -e. Every function of the caller is exported to it
# (steps_export), with the variables it names.
run() { bash -euo pipefail -O inherit_errexit -c '"$@"' run "$@"; }

# step <name> <function or command> <args...>: run, with output to
# <logs>/<name>.log; on failure shows the log's end. Returns the status and
# keeps it in ok[<name>] (0 or 1); steps_failed becomes 1 on any failure.
steps_failed=0
step() {
  local name=$1 t0=$SECONDS rc=0
  shift
  run "$@" >"$logs/$name.log" 2>&1 || rc=$?
  if [ $rc -eq 0 ]; then
    ok[$name]=0
    echo "$steps_label: $name done in $((SECONDS - t0)) s${steps_show_last:+: $(tail -n 1 "$logs/$name.log")}"
  else
    ok[$name]=1
    steps_failed=1
    # A full disk fails every step after this one too: one line, and stop.
    # (What filled it may be gone again, the failed step's files removed;
    # a test's own simulated full disk says the same words, hence the
    # space left as well.)
    local free
    free=$(free_mb "$logs")
    if [ "$free" -lt 64 ] || { [ "$free" -lt "${steps_full_below_mb:-1024}" ] &&
      grep -aq 'No space left on device' "$logs/$name.log" 2>/dev/null; }; then
      echo "$steps_label: $name FAILED: the disk is full ($free MB free on $(df -P "$logs" | awk 'NR == 2 { print $6 }'); log: $logs/$name.log); nothing more is tried" >&2
      exit 1
    fi
    echo "$steps_label: $name FAILED after $((SECONDS - t0)) s (log: $logs/$name.log)"
    tail -n 40 "$logs/$name.log" | sed 's/^/    /'
  fi
  return $rc
}

# free_mb <folder>: the MB free on the folder's file system (the nearest
# existing parent's).
free_mb() {
  local d=$1
  until [ -e "$d" ]; do d=$(dirname "$d"); done
  df -Pm "$d" | awk 'NR == 2 { print $4 }'
}

# space_check <label> <folder> <MB> [<folder> <MB>]...: says how much
# space each file system holds free and how much the run needs on it
# (folders on one file system add up), and fails with one line if any has
# too little, before anything is started.
space_check() {
  local label=$1 d fs short=0
  local -A need where
  shift
  while [ $# -ge 2 ]; do
    d=$1
    until [ -e "$d" ]; do d=$(dirname "$d"); done
    fs=$(df -P "$d" | awk 'NR == 2 { print $6 }')
    need[$fs]=$(( ${need[$fs]:-0} + $2 ))
    where[$fs]=$d
    shift 2
  done
  for fs in "${!need[@]}"; do
    local free
    free=$(free_mb "${where[$fs]}")
    echo "$label: $(gb "$free") GB free on $fs, about $(gb "${need[$fs]}") GB needed there"
    if [ "$free" -lt "${need[$fs]}" ]; then
      echo "$label: not enough disk space on $fs: $(gb "$free") GB free, about $(gb "${need[$fs]}") GB needed: not started" >&2
      short=1
    fi
  done
  return $short
}
gb() { awk -v m="$1" 'BEGIN { printf "%.1f", m / 1024 }'; }

# mb_of <folder>...: the MB the folders hold (0 for none).
mb_of() {
  local d there=()
  for d in "$@"; do [ ! -e "$d" ] || there+=("$d"); done
  [ ${#there[@]} -gt 0 ] || { echo 0; return 0; }
  du -smc "${there[@]}" | awk 'END { print $1 + 0 }'
}

# Whether a step has run and passed ("-" stands for none).
passed() { [ "$1" = - ] || [ "${ok[$1]:-1}" = 0 ]; }

# steps_export <variables...>: every function defined so far, and the
# variables named, for the steps' own processes.
steps_export() {
  export -f $(declare -F | awk '{ print $3 }')
  export repo logs jobs steps_label "$@"
}

# pd_suite <name> <out dir>: the real-host suite (the native build's
# pd_tests, or $suite_tests) in the Pd of KT_PD with the library of KT_LIBRARY_DIR, split
# over $jobs processes, each one's outputs recorded into <out dir>/<name>
# and its results written as gtest's JSON beside its log. Which tests run
# is the suite's own affair: each skips itself where it cannot run
# (harness/where.h). Fails if a test failed, or if the results of a test
# the binary holds are missing (a process that died). Leaves
# "<passed> passed, <skipped> skipped, <failed> failed" in <out dir>/<name>.count.
pd_suite() {
  local name=$1 out=$2 tests=${suite_tests:-$repo/build-linux-amd64/tests/pd_tests} pids=() i rc=0
  local rec=$out/$1 results
  rm -rf "$rec" "$out/$name".shard* "$out/$name".list.json
  mkdir -p "$rec"
  for ((i = 0; i < jobs; i++)); do
    # Under wine each process has its own prefix (see platforms.sh).
    env ${WINEPREFIX:+WINEPREFIX=$WINEPREFIX-$i} \
      GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i KT_RECORD_DIR=$rec \
      "$tests" --gtest_output="json:$out/$name.shard$i.json" >"$out/$name.shard$i.log" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  cat "$out/$name".shard*.log
  "$tests" --gtest_list_tests --gtest_output="json:$out/$name.list.json" >/dev/null
  for ((i = 0; i < jobs; i++)); do
    [ -s "$out/$name.shard$i.json" ] || { echo "$name: process $i wrote no results"; rc=1; }
  done
  # One line a test: its name and what became of it.
  if ! results=$(jq -r '.testsuites[] | .name as $s | .testsuite[] |
      "\($s).\(.name) \(if (.failures // []) != [] then "failed" elif .result == "SKIPPED" then "skipped" else "passed" end)"' \
      "$out/$name".shard*.json | sort); then
    echo "$name: the results are not all gtest's JSON"
    return 1
  fi
  printf '%s\n' "$results" >"$out/$name.results"
  local all missing n_passed n_skipped n_failed
  all=$(jq -r '.testsuites[] | .name as $s | .testsuite[] | "\($s).\(.name)"' "$out/$name.list.json" | sort)
  missing=$(comm -23 <(echo "$all") <(awk '{ print $1 }' <<<"$results" | sort))
  n_passed=$(grep -c ' passed$' <<<"$results" || true)
  n_skipped=$(grep -c ' skipped$' <<<"$results" || true)
  n_failed=$(grep -c ' failed$' <<<"$results" || true)
  echo "$name: $n_passed tests passed, $n_skipped skipped, $n_failed failed, of $(wc -l <<<"$all")"
  echo "$n_passed passed, $n_skipped skipped, $n_failed failed" >"$out/$name.count"
  if [ "$n_failed" -ne 0 ]; then
    echo "$name: failed: $(awk '$2 == "failed" { print $1 }' <<<"$results" | tr '\n' ' ')"
    rc=1
  fi
  if [ -n "$missing" ]; then
    echo "$name: $(wc -l <<<"$missing") tests did not report: $(echo $missing | cut -c1-400)"
    rc=1
  fi
  if [ "$n_passed" -eq 0 ]; then
    echo "$name: no test passed"
    rc=1
  fi
  return $rc
}
