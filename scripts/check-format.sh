#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it
# under the repository's .clang-format; prints the offending lines. Fix with
# clang-format -i on the files named.
set -euo pipefail
cd "$(dirname "$0")/.."

format=clang-format-14
command -v "$format" >/dev/null 2>&1 || format=clang-format
if ! command -v "$format" >/dev/null 2>&1; then
  echo "check-format: clang-format is missing: run scripts/setup.sh --test" >&2
  exit 1
fi

files=()
while IFS= read -r -d '' f; do
  [[ -f "$f" ]] && files+=("$f")  # a tracked file deleted but not yet staged
done < <(git ls-files -z -- '*.cc' '*.h' ':!:**/node_modules/**')
((${#files[@]})) || exit 0
"$format" --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files formatted"
