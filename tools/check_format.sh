#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted with the committed .clang-format.
# Usage: tools/check_format.sh [--fix]; prints the files that differ and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format: clang-format is missing (scripts/install-deps)" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
if [[ ${1:-} == --fix ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format -i
  exit 0
fi
# One file a call, naming only the files that differ: a short line each, so parallel calls never
# interleave their output.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c 'clang-format --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' _ |
  sort)
if ((${#bad[@]})); then
  printf 'format: %s differs from .clang-format (tools/check_format.sh --fix)\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ok (${#files[@]} files)"
