#!/usr/bin/env bash
# Runs a tree check over a small tree that breaks its rules beside code that
# keeps them: the check must exit 1 and report, each once as "<name>: <case>",
# every case read from standard input (a line each; blank lines and lines
# starting with # are skipped), and report nothing else.
#   expect_refusals.sh <name> <check> [<argument>...] <<'CASES'
set -uo pipefail
name=$1
shift
cases=$(cat)
out=$("$@" 2>&1)
rc=$?
fail=0
if ((rc != 1)); then
  echo "exit status $rc, wanted 1"
  fail=1
fi
wanted=0
while IFS= read -r want; do
  [[ -z "$want" || "$want" == \#* ]] && continue
  wanted=$((wanted + 1))
  if [[ "$out" != *"$name: $want"* ]]; then
    echo "not reported: $want"
    fail=1
  fi
done <<<"$cases"
reported=$(grep -c "^$name: " <<<"$out")
if ((reported != wanted)); then
  echo "$reported lines reported, wanted $wanted"
  fail=1
fi
if ((fail)); then
  printf 'the check said:\n%s\n' "$out"
  exit 1
fi
echo "$name refuses each case and nothing else"
