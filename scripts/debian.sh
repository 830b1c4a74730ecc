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
# The LV2 bundle is built against libpd 0.16.1 and Pd 0.56-5: the source
# package's second component, pd-kestrum_<version>.orig-libpd.tar.xz (libpd/),
# made here from their release tarballs in ${KESTRUM_SHARED:-../shared}
# (libpd-source/, pd-source/) with only what the bundle's build reads.
#
# Everything lands in build-debian/. KESTRUM_DEB_SCREENSHOTS=<dir> also
# opens the installed welcome patch and pedalboard in Pd's GUI under Xvfb
# and saves a screenshot of each there.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
work=$repo/build-debian
shared=$(realpath -m "${KESTRUM_SHARED:-$repo/../shared}")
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
  # pd_console <name> <flags...>: Pd's console, less the gate's report
  # lines, must hold no complaint.
  pd_console() {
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
  pd_console declared declared.pd
  grep -q 'amplitude estimada: ' "$dir/declared.txt" || { echo "$label: no noisegate~ ran"; return 1; }
  pd_console lib -lib kestrum/bin/kestrum plain.pd
  grep -q 'amplitude estimada: ' "$dir/lib.txt" || { echo "$label: no noisegate~ ran with -lib"; return 1; }
  for c in "${classes[@]}"; do
    pd_console "help-$c" -open "$folder/help/$c-help.pd" -send "pd quit"
    n=$((n + 1))
  done
  pd_console pedalboard -open "$folder/examples/pedalboard.pd" -send "pd quit"
  pd_console welcome -open "$folder/README.deken.pd" -send "pd quit"
  echo "$label: all ${#classes[@]} classes made from a patch elsewhere (declare and -lib), $n help patches, the pedalboard and the welcome patch opened from $folder"
}

# check_lv2 <folder>: an LV2 host finds every plugin of the bundle in
# <folder>, with its latency port, and a second of a take runs through
# each at its defaults.
check_lv2() {
  local found want p info out=$work/lv2-run
  want=$(awk '/^<.*>$/ { u = substr($0, 2, length($0) - 2) } /^ *a lv2:Plugin ;$/ { print u }' \
    "$1/kestrum.lv2/manifest.ttl" | sort)
  [ "$(wc -l <<<"$want")" -ge 7 ] || { echo "$1/kestrum.lv2/manifest.ttl names $(wc -l <<<"$want") plugins"; return 1; }
  found=$(LV2_PATH=$1 lv2ls | grep -xF "$want" | sort)
  [ "$found" = "$want" ] || { echo "lv2ls lists"; echo "$found"; echo "where the bundle names"; echo "$want"; return 1; }
  rm -rf "$out"
  mkdir -p "$out"
  sox -n -r 48000 -b 32 -e floating-point -c 1 "$out/take.wav" synth 1 pluck 196
  for p in $want; do
    info=$(LV2_PATH=$1 lv2info "$p")
    grep -q 'Has latency: *yes' <<<"$info" || { echo "lv2info: $p reports no latency"; return 1; }
    LV2_PATH=$1 lv2apply -i "$out/take.wav" -o "$out/out.wav" "$p" >"$out/lv2apply.log" 2>&1 ||
      { echo "lv2apply $p failed:"; cat "$out/lv2apply.log"; return 1; }
    [ "$(soxi -s "$out/out.wav")" = 48000 ] || { echo "lv2apply $p: not a second out"; return 1; }
  done
  echo "lv2ls lists the $(wc -l <<<"$want") plugins of $1/kestrum.lv2; each reports its latency and plays a take in lv2apply"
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
  check_lv2 /usr/lib/lv2
  if [ -n "${KESTRUM_DEB_SCREENSHOTS:-}" ]; then
    mkdir -p "$KESTRUM_DEB_SCREENSHOTS"
    for f in README.deken.pd examples/pedalboard.pd; do
      xvfb-run -a -s '-screen 0 1280x1000x24' bash -c \
        "pd -noprefs -nosound -open /usr/lib/pd/extra/kestrum/$f & p=\$!; sleep 6; import -window root '$KESTRUM_DEB_SCREENSHOTS/$(basename "$f" .pd).png'; kill \$p" || true
    done
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -q pd-kestrum
  ! dpkg -s pd-kestrum >/dev/null 2>&1 || { echo "pd-kestrum still known to dpkg after purge"; exit 1; }
  [ ! -e /usr/lib/pd/extra/kestrum ] && [ ! -e /usr/share/doc/pd-kestrum ] && [ ! -e /usr/lib/lv2/kestrum.lv2 ] ||
    { echo "files left after purge"; exit 1; }
  ! LV2_PATH=/usr/lib/lv2 lv2ls | grep -q kestrum || { echo "lv2ls still lists kestrum's plugins after purge"; exit 1; }
  echo "installed with apt, checked, purged: nothing left"
  exit 0
fi

mkdir -p "$logs"
t_start=$SECONDS

# The step engine and the suite's run in one Pd, shared with
# scripts/platforms.sh; each step's line ends with its log's last line.
steps_label=debian
steps_show_last=1
source "$repo/scripts/steps.sh"

install_packages() {
  # The foreign architectures and their package lists come from
  # scripts/platforms.sh; the build needs the target's C library.
  scripts/bootstrap.sh debhelper dpkg-dev fakeroot lintian crossbuild-essential-arm64 \
    crossbuild-essential-armhf libc6-dev:arm64 libc6-dev:armhf puredata jq \
    lv2-dev lv2-dev:arm64 lv2-dev:armhf libstdc++6:arm64 libstdc++6:armhf python3 lilv-utils sox
  echo "build tools there"
}

# The source's libpd component: libpd 0.16.1 with Pd 0.56-5 as its
# pure-data/, each pruned to what libpd's CMake build of the bundle reads
# (its wrapper and Pd's src/, with their licences and notes).
libpd_component() {
  local from=$work/libpd-unpack to=$work/libpd-component
  local libpd_tar=$shared/libpd-source/libpd-0.16.1.tar.gz pd_tar=$shared/pd-source/pure-data-0.56-5.tar.gz
  [ -f "$libpd_tar" ] && [ -f "$pd_tar" ] || { echo "no $libpd_tar or $pd_tar"; return 1; }
  rm -rf "$from" "$to"
  mkdir -p "$from" "$to/libpd/pure-data"
  tar -C "$from" -xzf "$libpd_tar"
  tar -C "$from" -xzf "$pd_tar"
  (cd "$from/libpd-0.16.1" && cp -a CMakeLists.txt LICENSE.txt README.md CHANGES.txt libpd_wrapper "$to/libpd/")
  (cd "$from/pure-data-0.56-5" && cp -a LICENSE.txt README.txt "$to/libpd/pure-data/" &&
    mkdir -p "$to/libpd/pure-data/src" && find src -maxdepth 1 -type f -name '*.[ch]' -exec cp -a {} "$to/libpd/pure-data/src/" \;)
  rm -rf "$from"
  tar -C "$to" --sort=name --mtime=@1767225600 --owner=0 --group=0 --numeric-owner \
    -cJf "$work/pd-kestrum_$upstream.orig-libpd.tar.xz" libpd
  echo "pd-kestrum_$upstream.orig-libpd.tar.xz: $(find "$to/libpd" -type f | wc -l) files"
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
  cp -a "$work/libpd-component/libpd" "$tree/"
  export DEB_BUILD_OPTIONS="parallel=2"
  if [ "$arch" = amd64 ]; then
    (cd "$dir" && tar --sort=name --mtime=@1767225600 --owner=0 --group=0 --numeric-owner \
      --exclude="pd-kestrum-$upstream/debian" --exclude="pd-kestrum-$upstream/libpd" \
      -cJf "pd-kestrum_$upstream.orig.tar.xz" "pd-kestrum-$upstream")
    cp "$work/pd-kestrum_$upstream.orig-libpd.tar.xz" "$dir/"
    (cd "$tree" && dpkg-buildpackage -us -uc)
  else
    (cd "$tree" && dpkg-buildpackage -b -us -uc -a"$arch")
  fi
  # Built, the tree is read no more (the checks read the packages and the
  # source package beside it); a failed build's stays, to be looked at.
  rm -rf "$tree"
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
    for f in kestrum.so manifest.ttl kestrum.ttl tremolo.pd; do
      grep -qxF "usr/lib/lv2/kestrum.lv2/$f" <<<"$files" || { echo "$a: no usr/lib/lv2/kestrum.lv2/$f"; return 1; }
    done
    dpkg-deb -f "$deb" Depends | grep -q 'puredata | pd' || { echo "$a: Depends lacks puredata | pd"; return 1; }
    rm -rf "$work/unpacked-$a"
    dpkg-deb -x "$deb" "$work/unpacked-$a"
    machine=$(readelf -h "$work/unpacked-$a/usr/lib/pd/extra/kestrum/bin/kestrum.pd_linux" | sed -n 's/ *Machine: *//p')
    case $a in amd64) want="Advanced Micro Devices X86-64" ;; arm64) want=AArch64 ;; armhf) want=ARM ;; esac
    [ "$machine" = "$want" ] || { echo "$a: the binary is for $machine"; return 1; }
    machine=$(readelf -h "$work/unpacked-$a/usr/lib/lv2/kestrum.lv2/kestrum.so" | sed -n 's/ *Machine: *//p')
    [ "$machine" = "$want" ] || { echo "$a: the LV2 binary is for $machine"; return 1; }
    echo "$a: $(dpkg-deb -f "$deb" Depends)"
  done
  echo "every package holds its library folder, docs, the LV2 bundle and binaries for its architecture"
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

# suite <name> <Pd command> <library dir>: the real-host tests on a
# packaged library (pd_suite: each test skips itself where it cannot run,
# harness/where.h), outputs compared with the native run. The package's
# own library is another build's: the tests that read, install or run long
# on the native build skip themselves.
suite() {
  local name=$1 rc=0 summary
  export KT_PD=$2 KT_LIBRARY_DIR=$3
  pd_suite "$name" "$work/runs" || rc=1
  # The recordings are kept only where they differ, to be looked at: equal,
  # they hold nothing the native run's do not.
  if "$repo/build-linux-amd64/kestrum_compare_runs" "$plat/runs/native" "$work/runs/$name" "$name"; then
    rm -rf "${work:?}/runs/$name"
  else
    rc=1
  fi
  summary=$(cat "$work/runs/$name.count")
  echo "$name: $summary"
  return $rc
}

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
  # Under qemu (7-15 times slower emulated), the tests of each class's own
  # file: the platforms' arm runs ran the rest on the same code.
  export KT_CLASS_TESTS_ONLY=1
  suite "deb-$arch" "$pd" "$root/usr/lib/pd/extra/kestrum/bin"
}

# --- run -----------------------------------------------------------------
# Every step stops at its first failing command, whatever the context it
# is called in (see run, scripts/steps.sh).
steps_export work plat version upstream allowed_tags shared
step packages install_packages || exit 1
step platforms need_platforms || exit 1
# The disk this needs, said and checked before anything is built: at its
# peak (0.7 GB measured) a run's recordings, removed once they compared
# equal, beside the three packages and their sysroots, with a margin; less
# what a run before left here.
fresh_mb=1000
need_mb=$((fresh_mb - $(mb_of "$work")))
[ $need_mb -ge 200 ] || need_mb=200
space_check debian "$work" $need_mb || exit 1
step libpd libpd_component || exit 1
step build build_all || exit 1
step contents check_contents || true
step lintian lint || true
step suite-amd64 suite deb-amd64 pd "$work/unpacked-amd64/usr/lib/pd/extra/kestrum/bin" || true
step arm64 arm arm64 aarch64 || true
step armhf arm armhf arm || true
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
    "$work/amd64/pd-kestrum_${version}_amd64.deb" --isolated || true
else
  step install "$repo/scripts/debian.sh" --installed "$work/amd64/pd-kestrum_${version}_amd64.deb" || true
fi
rm -rf "$work/overlay"
echo "== debian: $([ $steps_failed -eq 0 ] && echo PASS || echo FAIL) in $((SECONDS - t_start)) s on $cores cores"
exit $steps_failed
