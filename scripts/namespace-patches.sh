#!/usr/bin/env bash
# Gives every kestrum object in the help patches and the pedalboard the
# library's own name, [kestrum/eco~] for [eco~], so that they play
# kestrum's objects whatever other library (cyclone, ELSE ...) registers a
# class of the same plain name. Object boxes saved in the patches and those
# a message box creates ("obj <x> <y> eco~") are renamed; texts are not.
# The comment right after a renamed box on its row (a help patch's title
# line) moves right by the 8 characters the box grows.
# Runs again safely: a name already prefixed is left as it is, and only
# what it renames moves anything.
#   scripts/namespace-patches.sh [patch files...]  (default help/*.pd examples/*.pd)
set -euo pipefail
cd "$(dirname "$0")/.."
classes='volumepedal|tremolo|overdrive|octaverup|noisegate|flanger|eco|tuner|looper'
[ $# -gt 0 ] || set -- help/*.pd examples/*.pd
for f in "$@"; do
  tmp=$(mktemp)
  # flanger~'s help: its example box, twice as wide, moves 30 pixels left
  # so that the wire into its delay inlet clears the frequenciaLFO box.
  [ "$(basename "$f")" != flanger~-help.pd ] ||
    sed -i 's/^#X obj 230 386 flanger~;$/#X obj 200 386 flanger~;/' "$f"
  awk -v classes="$classes" '
    BEGIN { grow = 8 * 7 }  # "kestrum/" at Pd font 12, 7 pixels a character
    # The comment right after a renamed box, on its row: moved right, and
    # as many characters narrower when it has a width, so that it ends
    # where it did.
    prev != "" && $1 == "#X" && $2 == "text" && $4 - prev <= 3 && prev - $4 <= 3 && $3 + 0 > bx + 0 {
      $3 = $3 + grow
      if ($(NF - 1) == "f" && $NF ~ /^[0-9]+;$/ && $NF + 0 > 16) $NF = ($NF - 8) ";"
    }
    { prev = "" }
    $1 == "#X" && $2 == "obj" && NF == 5 && $5 ~ ("^(" classes ")~;$") { bx = $3; prev = $4 }
    { print }
  ' "$f" >"$tmp"
  sed -E "s/(obj -?[0-9.]+ -?[0-9.]+ )($classes)~([ ;,\\\\]|\$)/\\1kestrum\\/\\2~\\3/g" "$tmp" >"$f"
  rm -f "$tmp"
done
