#!/usr/bin/env bash
# The log lines the documentation quotes are the code's own, so a changed
# message cannot leave its description behind: each quoted line in the
# first column of a "| Line | ... |" table of README.md or docs/*.md must be
# in a file under src/ (the text the code writes) or tests/ (a test that
# expects it of the real code, for a line the code puts together).
#
#   tools/check_doc_messages.sh [tree]
#
# A quoted line is cut at its placeholders ("...", "<name>") and its fields
# ("name=" after the text); each piece of four characters or more is looked
# for as it stands, and with its double quotes escaped as in a C string.
# Fails naming each piece found nowhere, by its document and line.
set -uo pipefail
tree=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$tree" || exit 2

quoted=0
missing=0
for doc in README.md docs/*.md; do
  [ -f "$doc" ] || continue
  # "<line> <piece>" for each piece of each quoted line of the tables' first
  # column; a table's rows are those after its "| Line |" header.
  while IFS= read -r entry; do
    line=${entry%% *}
    piece=${entry#* }
    quoted=$((quoted + 1))
    escaped=${piece//\"/\\\"}
    if ! grep -rqF -e "$piece" -e "$escaped" src tests 2>/dev/null; then
      missing=$((missing + 1))
      echo "$doc:$line: not in src/ or tests/: $piece"
    fi
  done < <(awk '
    /^\| *Line *\|/ { intable = 1; next }
    intable && !/^\|/ { intable = 0 }
    intable && /^\|/ {
      cell = $0
      sub(/^\| */, "", cell)
      sub(/ *\|.*$/, "", cell)
      while (match(cell, /`[^`]+`/)) {
        text = substr(cell, RSTART + 1, RLENGTH - 2)
        cell = substr(cell, RSTART + RLENGTH)
        gsub(/\.\.\.|<[^>]*>/, "\n", text)
        n = split(text, pieces, "\n")
        for (i = 1; i <= n; i++) {
          p = pieces[i]
          sub(/(:? *[A-Za-z_]+=)+ *$/, "", p)
          sub(/^ +/, "", p)
          sub(/ +$/, "", p)
          if (length(p) >= 4) print NR, p
        }
      }
    }
  ' "$doc")
done

echo "$quoted quoted line piece(s), $missing not found"
if [ $quoted -eq 0 ]; then
  echo "no quoted line in a \"| Line |\" table of README.md or docs/*.md: FAILED"
  exit 1
fi
[ $missing -eq 0 ] || { echo "FAILED"; exit 1; }
