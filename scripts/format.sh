#!/usr/bin/env bash
# The house style: the C and C++ sources as .clang-format has them (with
# Debian 12's clang-format-16, which the script installs if missing), and
# every tracked text file as .editorconfig asks (LF line ends, a newline at
# the end, no space at a line's end, no tab at a line's start outside
# Make files).
#   scripts/format.sh           formats the C and C++ sources in place
#   scripts/format.sh --check   changes nothing: lists every file that is
#                               off, and exits 1 if any is (.ci/run)
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
[ "${1:-}" = --check ] && check=1
command -v clang-format-16 >/dev/null || scripts/bootstrap.sh clang-format-16

bad=0
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
for f in "${sources[@]}"; do
  if [ $check = 1 ]; then
    if ! clang-format-16 --dry-run -Werror "$f" 2>/dev/null; then
      echo "format.sh: $f is not formatted (scripts/format.sh formats it):"
      clang-format-16 "$f" | diff -u "$f" - | sed -n '3,12p' || true
      bad=1
    fi
  else
    clang-format-16 -i "$f"
  fi
done

# .editorconfig's rules, on every tracked text file but those it leaves
# alone (Pd's patches, the fuzzer's seeds).
while IFS= read -r f; do
  [ -f "$f" ] && grep -Iq . "$f" || continue
  case $f in *.pd | fuzz/corpus/*) continue ;; esac
  what=""
  grep -q $'\r' "$f" && what+=" CR line ends;"
  grep -qE '[[:blank:]]+$' "$f" && what+=" spaces at a line's end;"
  [ -z "$(tail -c 1 "$f")" ] || what+=" no newline at the end;"
  case $f in debian/rules | Makefile | *.mk) ;; *) grep -q $'^\t' "$f" && what+=" a tab indents a line;" ;; esac
  if [ -n "$what" ]; then
    echo "format.sh: $f:${what%;}"
    bad=1
  fi
done < <(git ls-files)
[ $bad = 0 ] || { [ $check = 1 ] && echo "format.sh: not in the house style (see above)"; }
exit $bad
