#!/usr/bin/env bash
# Builds the Debian package pd-kestrum (debian/) from the tracked files for
# amd64, arm64 and armhf, lints it, and checks what it installs:
#
#   amd64   the real-host suite run on the library that dh built (Debian's
#           -g -O2 and hardening flags), every output compared bit for bit
#           with the native run of scripts/platforms.sh;
#   arm64,  each package unpacked into a copy of its sysroot; Debian's own
#   armhf   Pd of that architecture under qemu loads it from its standard
#           folder: every class from a patch elsewhere, help patches, the
#           pedalboard and the welcome patch opened; the per-class tests on
#           that library, compared with the native run;
#   install last, with nothing else running: the amd64 package installed
#           with apt, the same checks with the system's Pd, then purged.
#           Where the kernel allows it, this runs in a mount namespace of
#           its own over a copy-on-write view of /usr, /etc and /var, so
#           that no other process on the machine ever sees the copy.
#
#   scripts/debian.sh          (after scripts/platforms.sh, whose sysroots,
#                               native build and native run it uses)
#
# Everything lands in build-debian/. KESTRUM_DEB_SCREENSHOTS=<dir> also
# opens the installed welcome patch and pedalboard in Pd's GUI under Xvfb
# and saves a screenshot of each there.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
work=$repo/build-debian
plat=$repo/build-platforms
logs=$work/logs
cores=$(nproc)
jobs=$((cores < 6 ? cores : 6))

version=$(dpkg-parsechangelog -l debian/changelog -SVersion 2>/dev/null ||
  sed -n '1s/^pd-kestrum (\([^)]*\)).*/\1/p' debian/changelog)
upstream=${version%-*}
# Tags that only an upload can clear: an upload to Debian closes the bug
# that announced the package (its ITP).
allowed_tags='initial-upload-closes-no-bugs|new-package-should-close-itp-bug'

# --- checks of an installed or unpacked package --------------------------
# check_installed <label> <Pd command> <kestrum folder>: from a folder
# elsewhere, with an empty home: a patch with the README's declare line and
# every class, the same without it but with -lib, then every help patch,
# the pedalboard and the welcome patch opened as a player opens them.
check_installed() {
  local label=$1 pd=$2 folder=$3 dir=$work/elsewhere-$1 c i n=0
  local classes=(volumepedal~ tremolo~ overdrive~ octaverup~ noisegate~ flanger~ eco~ cabinet~ tuner~ looper~)
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/patches"
  # write_patch <file> <with declare: 0|1>
  write_patch() {
    {
      echo "#N canvas 0 0 600 400 12;"
      [ "$2" = 1 ] && echo "#X declare -lib kestrum/bin/kestrum;"
      echo "#X obj 300 20 loadbang;"
      echo "#X msg 300 50 \; pd dsp 1;"
      echo "#X obj 300 80 delay 10;"
      echo "#X msg 300 110 \; pd quit;"
      for ((i = 0; i < ${#classes[@]}; i++)); do echo "#X obj 20 $((60 + 30 * i)) ${classes[$i]};"; done
      [ "$2" = 1 ] && echo "#X obj 20 20 declare -lib kestrum/bin/kestrum;"
      echo "#X connect 0 0 1 0;"
      echo "#X connect 0 0 2 0;"
      echo "#X connect 2 0 3 0;"
    } >"$1"
  }
  write_patch "$dir/patches/declared.pd" 1
  write_patch "$dir/patches/plain.pd" 0
  # run <name> <flags...>: Pd's console, less the gate's report lines, must
  # hold no complaint.
  run() {
    local name=$1
    shift
    (cd "$dir/patches" && HOME=$dir/home timeout 600 $pd -nogui -nosound -batch -noprefs -stderr "$@") \
      >"$dir/$name.txt" 2>&1 || true
    if grep -av 'amplitude estimada: ' "$dir/$name.txt" | grep -avx 'n.o' |
      grep -aE "couldn't create|can't load|error|warning|no such|bad arguments|connection failed"; then
      echo "$label: $name: Pd reported a problem"
      return 1
    fi
  }
  run declared declared.pd
  grep -q 'amplitude estimada: ' "$dir/declared.txt" || { echo "$label: no noisegate~ ran"; return 1; }
  run lib -lib kestrum/bin/kestrum plain.pd
  grep -q 'amplitude estimada: ' "$dir/lib.txt" || { echo "$label: no noisegate~ ran with -lib"; return 1; }
  for c in "${classes[@]}"; do
    run "help-$c" -open "$folder/help/$c-help.pd" -send "pd quit"
    n=$((n + 1))
  done
  run pedalboard -open "$folder/examples/pedalboard.pd" -send "pd quit"
  run welcome -open "$folder/README.deken.pd" -send "pd quit"
  echo "$label: all ${#classes[@]} classes made from a patch elsewhere (declare and -lib), $n help patches, the pedalboard and the welcome patch opened from $folder"
}

# The installed-package step, run by this script as its last step
# (optionally inside its own mount namespace: --isolated).
if [ "${1:-}" = --installed ]; then
  deb=$2
  if [ "${3:-}" = --isolated ]; then
    for d in usr etc var; do
      mkdir -p "$work/overlay/$d-upper" "$work/overlay/$d-work"
      mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/overlay/$d-upper,workdir=$work/overlay/$d-work" "/$d"
    done
    echo "installing into a private copy-on-write view of /usr, /etc and /var"
  fi
  ! dpkg -s pd-kestrum >/dev/null 2>&1 || { echo "pd-kestrum is already installed here"; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "$deb"
  dpkg -s pd-kestrum | grep -qx 'Status: install ok installed'
  check_installed amd64-installed pd /usr/lib/pd/extra/kestrum
  test -f /usr/share/doc/pd-kestrum/copyright && test -f /usr/share/doc/pd-kestrum/README.md.gz
  if [ -n "${KESTRUM_DEB_SCREENSHOTS:-}" ]; then
    mkdir -p "$KESTRUM_DEB_SCREENSHOTS"
    for f in README.deken.pd examples/pedalboard.pd; do
      xvfb-run -a -s '-screen 0 1280x1000x24' bash -c \
        "pd -noprefs -nosound -open /usr/lib/pd/extra/kestrum/$f & p=\$!; sleep 6; import -window root '$KESTRUM_DEB_SCREENSHOTS/$(basename "$f" .pd).png'; kill \$p" || true
    done
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -q pd-kestrum
  ! dpkg -s pd-kestrum >/dev/null 2>&1 || { echo "pd-kestrum still known to dpkg after purge"; exit 1; }
  [ ! -e /usr/lib/pd/extra/kestrum ] && [ ! -e /usr/share/doc/pd-kestrum ] ||
    { echo "files left after purge"; exit 1; }
  echo "installed with apt, checked, purged: nothing left"
  exit 0
fi

mkdir -p "$logs"
t_start=$SECONDS
failed=0

step() {  # step <name> <command...>: as in scripts/platforms.sh
  local name=$1 t0=$SECONDS rc
  shift
  ( set -e; "$@" ) >"$logs/$name.log" 2>&1
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "debian: $name done in $((SECONDS - t0)) s: $(tail -n 1 "$logs/$name.log")"
  else
    echo "debian: $name FAILED after $((SECONDS - t0)) s (log: $logs/$name.log)"
    tail -n 40 "$logs/$name.log" | sed 's/^/    /'
    failed=1
  fi
  return $rc
}

install_packages() {
  # The foreign architectures and their package lists come from
  # scripts/platforms.sh; the build needs the target's C library.
  scripts/bootstrap.sh debhelper dpkg-dev fakeroot lintian crossbuild-essential-arm64 \
    crossbuild-essential-armhf libc6-dev:arm64 libc6-dev:armhf puredata
  echo "build tools there"
}

need_platforms() {
  local f
  for f in "$plat/sysroot-arm64/.made" "$plat/sysroot-armhf/.made" "$plat/runs/native" \
    "$repo/build-linux-amd64/tests/pd_tests" "$repo/build-linux-amd64/kestrum_compare_runs"; do
    [ -e "$f" ] || { echo "no $f: run scripts/platforms.sh first"; return 1; }
  done
  echo "platform builds there"
}

# build_deb <arch>: the tracked files copied into a fresh tree; amd64 builds
# the source package too (from an upstream tarball of the same files
# without debian/), the others are binary-only cross builds.
build_deb() {
  local arch=$1 dir=$work/$1 tree=$work/$1/pd-kestrum-$upstream
  rm -rf "$dir"
  mkdir -p "$tree"
  (cd "$repo" && git ls-files -z | tar --null -T - --ignore-failed-read -cf -) | tar -C "$tree" -xf -
  export DEB_BUILD_OPTIONS="parallel=2"
  if [ "$arch" = amd64 ]; then
    (cd "$dir" && tar --sort=name --mtime=@1767225600 --owner=0 --group=0 --numeric-owner \
      --exclude="pd-kestrum-$upstream/debian" -cJf "pd-kestrum_$upstream.orig.tar.xz" "pd-kestrum-$upstream")
    (cd "$tree" && dpkg-buildpackage -us -uc)
  else
    (cd "$tree" && dpkg-buildpackage -b -us -uc -a"$arch")
  fi
  ls "$dir/pd-kestrum_${version}_$arch.deb"
}

build_all() {
  local a pids=() rc=0
  for a in amd64 arm64 armhf; do
    build_deb $a >"$logs/build-$a.log" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  for a in amd64 arm64 armhf; do
    if ! tail -n 1 "$logs/build-$a.log" | grep -q "\.deb$"; then
      echo "the $a build failed:"; tail -n 30 "$logs/build-$a.log"; rc=1
    fi
  done
  [ $rc -eq 0 ] && echo "built pd-kestrum $version for amd64, arm64, armhf"
  return $rc
}

# What every package holds: the library folder where Pd looks, README (with
# the pages it links) and licence under /usr/share/doc, a binary for its
# architecture, the dependencies of Debian's other Pd libraries.
check_contents() {
  local a deb files machine want
  for a in amd64 arm64 armhf; do
    deb=$work/$a/pd-kestrum_${version}_$a.deb
    files=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||')
    for f in usr/lib/pd/extra/kestrum/bin/kestrum.pd_linux usr/lib/pd/extra/kestrum/README.deken.pd \
      usr/lib/pd/extra/kestrum/examples/pedalboard.pd usr/share/doc/pd-kestrum/copyright \
      usr/share/doc/pd-kestrum/README.md.gz usr/share/doc/pd-kestrum/examples \
      usr/lib/pd/extra/kestrum/help/{volumepedal,tremolo,overdrive,octaverup,noisegate,flanger,eco,cabinet,tuner,looper}~-help.pd \
      usr/lib/pd/extra/kestrum/cabinets/cab-{4x12-closed,1x12-open,2x12-bright}-{44100,48000}.wav; do
      grep -qxF "$f" <<<"$files" || { echo "$a: no $f"; return 1; }
    done
    # The pages the README links lie beside it.
    grep -qE '^usr/share/doc/pd-kestrum/docs/objects\.md(\.gz)?$' <<<"$files" ||
      { echo "$a: no docs/objects.md beside the README"; return 1; }
    if grep -E '^usr/lib/pd/extra/kestrum/(README\.md|LICENSE)$' <<<"$files"; then
      echo "$a: README or licence inside the library folder"; return 1
    fi
    dpkg-deb -f "$deb" Depends | grep -q 'puredata | pd' || { echo "$a: Depends lacks puredata | pd"; return 1; }
    rm -rf "$work/unpacked-$a"
    dpkg-deb -x "$deb" "$work/unpacked-$a"
    machine=$(readelf -h "$work/unpacked-$a/usr/lib/pd/extra/kestrum/bin/kestrum.pd_linux" | sed -n 's/ *Machine: *//p')
    case $a in amd64) want="Advanced Micro Devices X86-64" ;; arm64) want=AArch64 ;; armhf) want=ARM ;; esac
    [ "$machine" = "$want" ] || { echo "$a: the binary is for $machine"; return 1; }
    echo "$a: $(dpkg-deb -f "$deb" Depends)"
  done
  echo "every package holds its library folder, docs and a binary for its architecture"
}

lint() {
  local out tags
  out=$(lintian -I --pedantic "$work/amd64/pd-kestrum_${version}_amd64.changes" \
    "$work/arm64/pd-kestrum_${version}_arm64.changes" "$work/armhf/pd-kestrum_${version}_armhf.changes" 2>&1 |
    grep -v 'running with root privileges' || true)
  echo "$out"
  tags=$(grep -E '^[EW]: ' <<<"$out" | grep -vE ": ($allowed_tags)( |$)" || true)
  [ -z "$tags" ] || { echo "lintian errors or warnings beyond an ITP's:"; echo "$tags"; return 1; }
  echo "lintian: no error or warning but those an upload clears ($(grep -cE '^[EWIP]: ' <<<"$out" || true) tags in all)"
}

# suite <name> <gtest filter> <Pd command> <library dir>: the real-host
# tests on a packaged library, outputs compared with the native run.
suite() {
  local name=$1 rec=$work/runs/$1 pids=() i rc=0 passed failed_tests
  rm -rf "$rec" "$work/runs/$name".shard*
  mkdir -p "$rec"
  for ((i = 0; i < jobs; i++)); do
    KT_PD=$3 KT_LIBRARY_DIR=$4 GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i KT_RECORD_DIR=$rec \
      "$repo/build-linux-amd64/tests/pd_tests" --gtest_filter="$2" >"$work/runs/$name.shard$i.log" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  cat "$work/runs/$name".shard*.log
  passed=$(cat "$work/runs/$name".shard*.log | sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
  failed_tests=$(cat "$work/runs/$name".shard*.log | grep -c '^\[  FAILED  \] .*(' || true)
  "$repo/build-linux-amd64/kestrum_compare_runs" "$plat/runs/native" "$rec" "$name" || rc=1
  echo "$name: $passed tests passed, $failed_tests failed"
  return $rc
}
# As in scripts/platforms.sh: the tests that read or install the native
# build, and the valgrind and 60 s load runs, are left out.
cross_filter='-Library.ExportsExactlyItsRoutines:Library.SubsetBuildHoldsOnlyItsClass:Install.*:Reliability.CreateAndDeleteUnderValgrind:Reliability.LoadOfEveryClassAtOnce'
# Under qemu, the tests of each class's signal (7-15 times slower emulated).
class_filter='Eco.*:Flanger.*:NoiseGate.*:OctaverUp.*:Overdrive.*:Tremolo.*:VolumePedal*:Memory/VolumePedal*:Cabinet.*'

# arm <arch> <qemu>: the package unpacked into a copy of the sysroot
# (hard links: the sysroot itself stays as scripts/platforms.sh made it).
arm() {
  local arch=$1 root=$work/sysroot-$1 pd
  rm -rf "$root"
  cp -al "$plat/sysroot-$arch" "$root"
  dpkg-deb -x "$work/$arch/pd-kestrum_${version}_$arch.deb" "$root"
  # -nrt: as root Pd would start its watchdog, which qemu cannot run.
  pd="qemu-$2-static -L $root $root/usr/lib/puredata/bin/pd -nrt"
  check_installed "$arch" "$pd" /usr/lib/pd/extra/kestrum
  suite "deb-$arch" "$class_filter" "$pd" "$root/usr/lib/pd/extra/kestrum/bin"
}

# --- run -----------------------------------------------------------------
set +e
# Steps are plain commands (inside || bash would ignore their set -e).
step packages install_packages
[ $? -eq 0 ] || exit 1
step platforms need_platforms
[ $? -eq 0 ] || exit 1
step build build_all
[ $? -eq 0 ] || exit 1
step contents check_contents
step lintian lint
step suite-amd64 suite deb-amd64 "$cross_filter" pd "$work/unpacked-amd64/usr/lib/pd/extra/kestrum/bin"
step arm64 arm arm64 aarch64
step armhf arm armhf arm
# Last, alone: the package installed system-wide.
# An overlay mounted in a namespace of its own, tried on a scratch folder.
isolated() {
  local t=$work/overlay-probe rc
  rm -rf "$t"
  mkdir -p "$t/lower" "$t/upper" "$t/work" "$t/view"
  unshare --mount --propagation private sh -c \
    "mount -t overlay overlay -o lowerdir=$t/lower,upperdir=$t/upper,workdir=$t/work $t/view && touch $t/view/x" \
    2>/dev/null
  rc=$?
  [ $rc -eq 0 ] && [ -f "$t/upper/x" ] && [ ! -e "$t/view/x" ]
  rc=$?
  rm -rf "$t"
  return $rc
}
if isolated; then
  rm -rf "$work/overlay"
  step install unshare --mount --propagation private "$repo/scripts/debian.sh" --installed \
    "$work/amd64/pd-kestrum_${version}_amd64.deb" --isolated
else
  step install "$repo/scripts/debian.sh" --installed "$work/amd64/pd-kestrum_${version}_amd64.deb"
fi
rm -rf "$work/overlay"
echo "== debian: $([ $failed -eq 0 ] && echo PASS || echo FAIL) in $((SECONDS - t_start)) s on $cores cores"
exit $failed
