#!/usr/bin/env bash
# Fails when a tracked .cpp or .h is not formatted as .clang-format says,
# naming each such file. `clang-format -i FILE` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${files[@]}" 2>/dev/null; then
    clang-format --dry-run --Werror "${files[@]}" 2>&1 | grep -E '^[^ ].*: (error|warning):' |
        cut -d: -f1 | sort -u | sed 's/^/check-format: not formatted: /' >&2
    exit 1
fi
echo "check-format: ${#files[@]} files formatted as .clang-format says"
