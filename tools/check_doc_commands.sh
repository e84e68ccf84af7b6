#!/usr/bin/env bash
# Runs the commands the documentation shows, so that the docs cannot drift
# from the product: the fenced blocks of README.md and docs/*.md whose info
# string is "sh runnable" or, with --demo, "sh demo".
#
#   tools/check_doc_commands.sh <hip> [tree]
#       "sh runnable" blocks: commands that need no device. Each block runs
#       in a bash of its own (-e, pipefail) in an empty temporary folder,
#       with <hip> as "hip" and a "velsh" link to it first on PATH and stdin
#       from /dev/null (a command that would wait for a terminal ends instead).
#   tools/check_doc_commands.sh --demo <hip> [tree]
#       "sh demo" blocks: commands against the demo's devices. Each block
#       runs from the tree's folder with <hip> in place of the release
#       tree's "build/release/src/hip" (the test manager is found beside it,
#       as tools/overlay-ns.sh does); each line must succeed, and whatever
#       the block set up is taken down even when a line fails. Needs root
#       (exits 77, skipped, without).
#
# A block that fails fails the check, named by its file and line. No block
# of the kind at all fails too: a changed marking must not pass by running
# nothing.
set -uo pipefail
demo=
if [ "${1:-}" = --demo ]; then
  demo=1
  shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--demo] <hip> [tree]" >&2; exit 2; }
hip=$(readlink -f "$1")
tree=$(cd "${2:-$(dirname "$0")/..}" && pwd)
[ -x "$hip" ] || { echo "no executable at $1" >&2; exit 2; }
if [ -n "$demo" ]; then kind=demo; else kind=runnable; fi
if [ -n "$demo" ] && [ "$(id -u)" -ne 0 ]; then
  echo "the demo's blocks need root: skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
ln -s "$hip" "$work/bin/hip"
ln -s "$hip" "$work/bin/velsh"

# A demo block line by line: each line's failure ends the block, naming the
# line, and the set-up goes whatever happened. Not `bash -e`: the set-up
# script's functions expect commands inside them to fail now and then.
demo_script() {  # block
  echo "trap 'declare -F ovl_down >/dev/null && ovl_down' EXIT"
  local line n=0
  while IFS= read -r line; do
    n=$((n + 1))
    line=${line//build\/release\/src\/hip/$hip}
    # A comment after the command would swallow the check appended below.
    line=$(sed -E 's/[[:space:]]+#.*$//' <<<"$line")
    case $line in
      '' | '#'*) continue ;;
    esac
    printf '%s || { echo "failed: line %d of the block" >&2; exit 1; }\n' "$line" "$n"
  done <"$1"
}

run_block() {  # block
  if [ -n "$demo" ]; then
    demo_script "$1" >"$1.sh"
    (cd "$tree" && bash "$1.sh" </dev/null 2>&1)
  else
    local run
    run=$(mktemp -d "$work/run.XXXXXX")
    (cd "$run" && PATH="$work/bin:$PATH" bash -eo pipefail "$1" </dev/null 2>&1)
  fi
}

blocks=0
failed=0
cd "$tree" || exit 2
for doc in README.md docs/*.md; do
  [ -f "$doc" ] || continue
  # One file per block, named by the line of its opening fence.
  rm -rf "$work/blocks"
  mkdir "$work/blocks"
  awk -v out="$work/blocks" -v kind="$kind" '
    /^```/ && inblock { inblock = 0; close(file); next }
    $0 ~ "^```sh[ \t]+" kind "[ \t]*$" && !infence { inblock = 1; file = sprintf("%s/%08d", out, NR); printf "" >file; next }
    /^```/ { infence = !infence; next }
    inblock { print >>file }
  ' "$doc"
  for block in "$work/blocks"/*; do
    [ -e "$block" ] || continue
    line=$((10#$(basename "$block")))
    blocks=$((blocks + 1))
    output=$(run_block "$block")
    status=$?
    if [ $status -eq 0 ]; then
      echo "$doc:$line: ok"
    else
      failed=$((failed + 1))
      echo "$doc:$line: FAILED (exit $status)"
      sed 's/^/    | /' "$block"
      printf '%s\n' "$output" | tail -n 40 | sed 's/^/    > /'
    fi
  done
done

echo "$blocks $kind block(s), $failed failed"
if [ $blocks -eq 0 ]; then
  echo "no $kind block in README.md or docs/*.md: FAILED"
  exit 1
fi
[ $failed -eq 0 ] || { echo "FAILED"; exit 1; }
