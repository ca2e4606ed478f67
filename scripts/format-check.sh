#!/usr/bin/env bash
# Fails when a C++ source drifts from the committed .clang-format. The
# formatter's output changes between releases, so the check names the one
# release the tree is formatted with (Debian 12's clang-format-14); the
# install script provides it.
# usage: format-check.sh [--fix]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  echo "$formatter is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
else
  mapfile -t files < <(find cmd internal tests bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) | sort)
fi

if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" "$formatter" -i
  exit 0
fi

# Each batch writes its findings to a file of its own, so that lines of
# batches run side by side never mix.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%s\0' "${files[@]}" |
  xargs -0 -n 64 -P "$(nproc)" sh -c '"$0" --dry-run --Werror "$@" 2>"$(mktemp -p "'"$out"'")" || true' "$formatter"
drift=$(cat "$out"/* | grep -E ': error: ' | sed -E 's/:[0-9]+:[0-9]+: error: .*//' | sort -u || true)
if [ -n "$drift" ]; then
  echo "these files drift from .clang-format ($formatter); scripts/format-check.sh --fix rewrites them:" >&2
  echo "$drift" >&2
  exit 1
fi
echo "${#files[@]} files match .clang-format ($formatter)"
