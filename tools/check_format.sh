#!/usr/bin/env bash
# Fails on any C or C++ file under src/, tests/, bench/, fuzz/ or tools/ that
# clang-format, with the tree's own .clang-format, would change.
#   tools/check_format.sh [<tree>]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
dirs=()
for d in src tests bench fuzz tools; do
  if [ -d "$d" ]; then dirs+=("$d"); fi
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# clang-format names each file it would change ("<file>:<line>:<col>: error:
# code should be clang-formatted"); many files to a run, runs in parallel.
find "${dirs[@]}" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hh' -o -name '*.hpp' \) \
  -print0 | xargs -0 -r -P "$(nproc)" -n 64 clang-format --style=file --dry-run -Werror 2>"$out" >/dev/null || true
files=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$out" | sort -u)
if [ -n "$files" ] || grep -q "error:" "$out"; then
  if [ -n "$files" ]; then
    echo "$files" | sed 's/^/check_format: not clang-format clean: /' >&2
  else
    cat "$out" >&2
  fi
  echo "check_format: FAILED (clang-format -i <file>)" >&2
  exit 1
fi
echo "check_format: every file is clang-format clean"
