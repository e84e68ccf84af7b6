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
#       Also fails on a plain "sh" block that is neither run nor says why
#       on the line before it (<!-- shown only: <reason> -->), and on an
#       output block (below) that follows no runnable or demo block.
#   tools/check_doc_commands.sh --demo <hip> [tree]
#       "sh demo" blocks: commands against the demo's devices. The blocks of
#       one document run in order in one bash from the tree's folder, as a
#       reader types them, so a first block can set the devices up for the
#       next ones; <hip> stands in for the release tree's
#       "build/release/src/hip" (the test manager is found beside it, as
#       tools/overlay-ns.sh does). Each line must succeed: the first that
#       fails ends the document's session, and whatever the blocks set up is
#       taken down even then. Needs root (exits 77, skipped, without).
#
# A "text output" block right after a command block shows that block's
# output, captured from a real run. Its lines must appear in the real
# output in the same order, blank lines and "..." aside, so a renamed
# command, key, column or state word fails the check. What varies from run
# to run is read as a wildcard: each run of address, number and hex
# characters (".:/" with 0-9 and a-f) that holds a digit or a hex pair
# around a colon (versions, addresses, HITs, counts); spacing is free, and
# a table's ruler ("=====", "-----") is as wide as its column's values.
# A line that varies otherwise (a host name, a duration's unit) is left out
# by its number in the block: "text output skip=3,7-9".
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

# One document's blocks of the kind into $work/blocks, each named by the line
# of its opening fence; beside it <name>.expect (its output block) and
# <name>.at (that block's fence line and skipped lines). Plain command blocks
# without a reason, and output blocks after no command block, are listed
# in "unmarked" and "stray".
extract() {  # doc
  rm -rf "$work/blocks"
  mkdir "$work/blocks"
  awk -v out="$work/blocks" -v kind="$kind" '
    function name(n) { return sprintf("%s/%08d", out, n) }
    /^```/ && infence {
      if (target != "") close(target)
      infence = 0; target = ""; after = cls; afterline = open; before = ""
      next
    }
    /^```/ {
      n = split(substr($0, 4), w, /[ \t]+/)
      cls = "other"
      if (w[1] ~ /^(sh|bash|shell|console)$/) cls = w[2] == "runnable" || w[2] == "demo" ? w[2] : "plain"
      else if (w[1] == "text" && w[2] == "output") cls = "output"
      infence = 1; open = NR; target = ""
      if (cls == kind) {
        target = name(NR)
      } else if (cls == "output" && after == kind) {
        target = name(afterline) ".expect"
        skip = ""
        for (i = 3; i <= n; i++) if (w[i] ~ /^skip=/) skip = substr(w[i], 6)
        print NR, skip >(name(afterline) ".at")
        close(name(afterline) ".at")
      } else if (cls == "output" && after != "runnable" && after != "demo") {
        print NR >>(out "/stray")
      } else if (cls == "plain" && before !~ /^<!-- shown only: .*[^ ].* -->[ \t]*$/) {
        print NR >>(out "/unmarked")
      }
      if (target != "") printf "" >target
      next
    }
    infence { if (target != "") print >>target; next }
    /[^ \t]/ { after = ""; before = $0 }
  ' "$1"
}

# The real output has the lines of the output block in order (see above).
# Prints the first line it misses, with its line in the document.
compare_output() {  # expect at-file actual
  local at skip
  read -r at skip <"$2"
  awk -v at="$at" -v skip="${skip:-}" '
    function norm(s) { gsub(/[ \t]+/, " ", s); sub(/^ /, "", s); sub(/ $/, "", s); return s }
    function esc(t) { gsub(/[][\\^$.|?*+(){}]/, "\\\\&", t); return t }
    function pattern(s,   p, run) {
      s = norm(s); p = ""
      gsub(/===+/, "\001", s); gsub(/---+/, "\002", s)
      while (match(s, /[0-9A-Fa-f.:\/]+/)) {
        run = substr(s, RSTART, RLENGTH)
        p = p esc(substr(s, 1, RSTART - 1))
        if (run ~ /[0-9]/ || run ~ /[0-9A-Fa-f]:[0-9A-Fa-f]/) p = p "[0-9A-Fa-f.:/]+"
        else p = p esc(run)
        s = substr(s, RSTART + RLENGTH)
      }
      p = "^" p esc(s) "$"
      gsub(/\001/, "=+", p); gsub(/\002/, "-+", p)
      return p
    }
    BEGIN {
      n = split(skip, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], range, "-") == 2) for (j = range[1] + 0; j <= range[2] + 0; j++) skipped[j] = 1
        else if (parts[i] != "") skipped[parts[i] + 0] = 1
      }
    }
    FNR == NR {
      if ((FNR in skipped) || norm($0) == "" || norm($0) == "...") next
      pats[++np] = pattern($0); docs[np] = $0; lines[np] = at + FNR
      next
    }
    k == 0 { k = 1 }
    k <= np && norm($0) ~ pats[k] { k++ }
    END {
      if (k == 0) k = 1
      if (k <= np) { printf "%d: not in the output: %s\n", lines[k], docs[k]; exit 1 }
    }
  ' "$1" "$3"
}

# A demo block's lines for the session: each line's failure ends the
# session, naming the line. Not `bash -e`: the set-up script's functions
# expect commands inside them to fail now and then.
demo_lines() {  # block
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

# One document's demo blocks as one script: each block's output to its own
# file, a block that ran through listed in "done", and the set-up taken
# down however the script ends.
demo_session() {  # block...
  echo "trap 'declare -F ovl_down >/dev/null && ovl_down' EXIT"
  local block
  for block in "$@"; do
    echo "{"
    demo_lines "$block"
    printf '} >%q 2>&1\necho %q >>%q\n' "$block.out" "$block" "$work/blocks/done"
  done
}

blocks=0
failed=0
unmarked=0
cd "$tree" || exit 2
for doc in README.md docs/*.md; do
  [ -f "$doc" ] || continue
  extract "$doc"
  if [ -z "$demo" ]; then
    for list in unmarked stray; do
      [ -f "$work/blocks/$list" ] || continue
      while read -r line; do
        unmarked=$((unmarked + 1))
        if [ $list = unmarked ]; then
          echo "$doc:$line: FAILED: a command block neither run nor said why (mark it \"sh runnable\" or \"sh demo\", or put <!-- shown only: <reason> --> on the line before)"
        else
          echo "$doc:$line: FAILED: an output block after no runnable or demo block"
        fi
      done <"$work/blocks/$list"
    done
  fi
  mapfile -t found < <(compgen -G "$work/blocks/[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]" | sort)
  [ ${#found[@]} -gt 0 ] || continue
  if [ -n "$demo" ]; then
    demo_session "${found[@]}" >"$work/session.sh"
    (cd "$tree" && bash "$work/session.sh" </dev/null >"$work/session.log" 2>&1)
  fi
  session_ended=
  for block in "${found[@]}"; do
    line=$((10#$(basename "$block")))
    blocks=$((blocks + 1))
    if [ -n "$demo" ]; then
      if grep -qxF "$block" "$work/blocks/done" 2>/dev/null; then
        status=0
      elif [ -n "$session_ended" ]; then
        failed=$((failed + 1))
        echo "$doc:$line: not run (a block before it failed)"
        continue
      else
        session_ended=1
        status=1
      fi
    else
      run=$(mktemp -d "$work/run.XXXXXX")
      (cd "$run" && PATH="$work/bin:$PATH" bash -eo pipefail "$block" </dev/null >"$block.out" 2>&1)
      status=$?
    fi
    if [ "$status" -eq 0 ] && [ -f "$block.expect" ]; then
      if missing=$(compare_output "$block.expect" "$block.at" "$block.out"); then
        echo "$doc:$line: ok"
        continue
      fi
      echo "$doc:$line: FAILED (output)"
      echo "    $doc:$missing"
    elif [ "$status" -eq 0 ]; then
      echo "$doc:$line: ok"
      continue
    else
      echo "$doc:$line: FAILED (exit $status)"
    fi
    failed=$((failed + 1))
    sed 's/^/    | /' "$block"
    tail -n 40 "$block.out" 2>/dev/null | sed 's/^/    > /'
  done
done

echo "$blocks $kind block(s), $failed failed"
if [ $blocks -eq 0 ]; then
  echo "no $kind block in README.md or docs/*.md: FAILED"
  exit 1
fi
if [ $unmarked -gt 0 ]; then
  echo "$unmarked command or output block(s) neither run nor said why"
fi
if [ $failed -gt 0 ] || [ $unmarked -gt 0 ]; then
  echo "FAILED"
  exit 1
fi
