#!/usr/bin/env bash
# Instructions the door runs per byte of an unpaced ANSI screen, counted by
# callgrind: a figure that, unlike MB/s, does not move with the machine's
# load, so two builds can be compared on a busy host.
#
# Usage: bench/instructions_per_byte.sh [--door PATH] [--screen-kb N] [--top N] [--local-off]
#   --door PATH    the door program (default build/default/tarnwell)
#   --screen-kb N  screen size (default 256; the door's start is under 1 %)
#   --top N        also list the N costliest functions, per byte
#   --local-off    with the sysop's screen off (the caller's side alone)
# Needs valgrind (Debian: apt-get install valgrind); without it, says so and
# exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."

door=$PWD/build/default/tarnwell
kb=256
top=0
local=()
while [ $# -gt 0 ]; do
  case "$1" in
    --door) door=$(realpath "$2"); shift 2 ;;
    --screen-kb) kb=$2; shift 2 ;;
    --top) top=$2; shift 2 ;;
    --local-off) local=(--local-off); shift ;;
    *) echo "usage: $0 [--door PATH] [--screen-kb N] [--top N] [--local-off]" >&2; exit 2 ;;
  esac
done
if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
  echo "instructions per byte: skipped, valgrind not installed (Debian: apt-get install valgrind)"
  exit 0
fi
bench=build/default/door_bench
[ -x "$bench" ] || { echo "instructions per byte: build first ($bench is missing)" >&2; exit 1; }
[ -x "$door" ] || { echo "instructions per byte: no door at $door" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-cg.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The bench starts the door by its path: a wrapper runs it under callgrind.
cat >"$work/door.sh" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file=$work/cg.%p -- "$door" "\$@"
EOF
chmod +x "$work/door.sh"
"$bench" --runs 1 --screen-kb "$kb" "${local[@]}" --door "$work/door.sh" display >"$work/bench.txt" 2>&1 || true
out=$(ls "$work"/cg.* 2>/dev/null | head -1)
[ -n "$out" ] || { echo "instructions per byte: the door did not run" >&2; cat "$work/bench.txt" >&2; exit 1; }
bytes=$((kb * 1024))
callgrind_annotate "$out" 2>/dev/null |
  awk -v b="$bytes" '/PROGRAM TOTALS/ {gsub(",", "", $1); printf "%.1f instructions per byte (%s bytes)\n", $1 / b, b}'
if [ "$top" -gt 0 ]; then
  callgrind_annotate --auto=no --threshold=100 "$out" 2>/dev/null |
    awk -v b="$bytes" -v n="$top" '
      /file:function/ {go = 1; next}
      go && $1 ~ /^[0-9,]+$/ && shown < n {
        c = $1; gsub(",", "", c); s = $0; sub(/^.*%\) +/, "", s); sub(/ \[\/.*/, "", s)
        printf "%8.1f  %s\n", c / b, s; ++shown
      }'
fi
