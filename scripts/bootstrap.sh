#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests and the
# main job need and this machine lacks, and any packages named on the
# command line (scripts/platforms.sh names its cross tools). Quiet when
# everything is there.
set -euo pipefail

packages=(
  g++ make cmake binutils        # build
  puredata-core puredata-dev     # the host and its m_pd.h
  libgtest-dev                   # in-process and real-host tests
  gnuplot-nox                    # the main job's picture
  zip unzip                      # the deken package and its check
  jq                             # the platform scripts read the suite's JSON results
  clang libclang-rt-dev          # the fuzzer (libFuzzer, sanitizers)
  valgrind                       # memory checks in the real host
  sox libsox-fmt-mp3             # the sound files of the render tests (sox's MP3s too)
  python3                        # the board's and the cabinets' generators (scripts/pedalboard.py, cabinets.py), checked by tests
  libsndfile1-dev pkg-config     # the renderer reads and writes every sound file
  libmpg123-dev                  # and MP3s to their real end, with libsndfile's own decoder
  pd-cyclone                     # a library with a class of the same name (overdrive~)
  libmpfr-dev                    # tremolo~'s sine bound, checked against MPFR
  lv2-dev python3                # the LV2 bundle: its headers, its Turtle generated
  lilv-utils liblilv-dev sordi   # the bundle in lv2apply, a host of our own, its Turtle checked
  jalv jackd2                    # the bundle live, on JACK's dummy driver
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt or dpkg to finish instead of failing.
apt_get() { $sudo apt-get -o DPkg::Lock::Timeout=900 "$@"; }
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
