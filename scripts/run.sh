#!/usr/bin/env bash
# Runs the door once in this terminal on a copy of examples/, so the examples
# in the repository never change. Without an argument the drop file is
# PCBOARD.SYS in the current layout; `older` takes the older layout, `gap`,
# `gap31` and `callinfo` the line-per-field samples.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

case "${1:-}" in
  "") drop=PCBOARD.SYS ;;
  older) drop=older/PCBOARD.SYS ;;
  gap) drop=DOOR.SYS ;;
  gap31) drop=DOOR31.SYS ;;
  callinfo) drop=CALLINFO.BBS ;;
  *) echo "usage: scripts/run.sh [older|gap|gap31|callinfo]" >&2; exit 2 ;;
esac

"$root/scripts/setup.sh"
# Only the door: the tests and benchmarks are scripts/test.sh's to build.
(cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default --target tarnwell)

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$root/examples/." "$work/"

# The screen files are looked for in the current directory.
cd "$work"
set +e
"$root/build/default/tarnwell" "$work/$drop"
code=$?
set -e
echo "tarnwell exited with code $code"
exit "$code"
