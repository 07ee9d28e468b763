#!/usr/bin/env bash
# Runs the door once in this terminal on a copy of examples/, so the examples
# in the repository never change. `scripts/run.sh older` uses the drop file in
# the older PCBOARD.SYS layout instead of the current one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/setup.sh"
cmake --preset default -S "$root" >/dev/null
cmake --build --preset default

case "${1:-}" in
  "") drop=PCBOARD.SYS ;;
  older) drop=older/PCBOARD.SYS ;;
  *) echo "usage: scripts/run.sh [older]" >&2; exit 2 ;;
esac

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
