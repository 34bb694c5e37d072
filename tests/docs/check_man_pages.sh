#!/usr/bin/env bash
# The manual pages written from the header: every function the shared library exports has a
# page, every page renders without a single groff or man warning, and every page that is not
# a link carries the sections a reader looks for.
#   check_man_pages.sh SOURCE_DIR OUT_DIR SHARED_LIBRARY
set -uo pipefail
src=$1 out=$2 lib=$3
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

rm -rf "$out"
python3 "$src/scripts/gen-man" "$src/include/quorvane.h" "$out" || { echo "gen-man failed"; exit 1; }

exports=$(nm -D --defined-only "$lib" | awk '$2 == "T" && $3 ~ /^Quorvane_/ { print $3 }' | sort)
[ -n "$exports" ] || fault "no Quorvane_ export found in $lib"
for name in $exports; do
  [ -f "$out/man3/$name.3" ] || fault "$name is exported but has no page"
done
for page in "$out"/man3/*.3; do
  name=$(basename "$page" .3)
  grep -qx "$name" <<<"$exports" || fault "$name has a page but is not exported"
done
[ -f "$out/man7/quorvane.7" ] || fault "no quorvane(7)"

cd "$out" || exit 1
for page in man3/*.3 man7/*.7; do
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fault "$page: $warnings"
  text=$(MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
  [ -n "$text" ] || fault "$page renders empty"
  grep -q '^\.so ' "$page" && continue
  case $page in
    man3/*) sections=("NAME" "SYNOPSIS" "DESCRIPTION" "RETURN VALUE" "SEE ALSO") ;;
    *) sections=("NAME" "SYNOPSIS" "DESCRIPTION" "FUNCTIONS" "CALLBACKS" "THREADS" "ENVIRONMENT"
                 "RESULT CODES" "FILES" "SEE ALSO") ;;
  esac
  for section in "${sections[@]}"; do
    grep -q "^$section\$" <<<"$text" || fault "$page has no $section section"
  done
done
# Every setting and result code of the header is described in quorvane(7).
model=$(MANWIDTH=200 man -E UTF-8 -l man7/quorvane.7 2>/dev/null)
for name in $(grep -oE '^ \*   QUORVANE_[A-Z0-9_]+|^#define QUORVANE_(OK|E_[A-Z0-9_]+)' "$src/include/quorvane.h" |
              grep -oE 'QUORVANE_[A-Z0-9_]+'); do
  grep -q "^ *$name\b" <<<"$model" || fault "quorvane(7) does not describe $name"
done

[ "$faults" -eq 0 ] || { echo "$faults fault(s)"; exit 1; }
echo "pages: $(ls man3 | wc -l) in section 3, $(ls man7 | wc -l) in section 7, all clean"
