#!/usr/bin/env bash
# Checks the include order of the base library's folders: a folder includes
# only from folders before it in ORDER (docs/CONVENTIONS.md), except the
# includes listed in tools/layer-exceptions.txt. Fails on a new include
# against the order, on a folder not in ORDER, and on a listed exception that
# is gone (so the list stays exact).
#   tools/check_layers.sh [<base library folder> [<exceptions file>]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-$root/src/vantor-common/qvl-basic}
exceptions=${2:-$root/tools/layer-exceptions.txt}

ORDER="time core status log files json net threads os profiles state device crypto dns linux tmstat rpc"

declare -A rank
i=0
for f in $ORDER; do
  rank[$f]=$i
  i=$((i + 1))
done

declare -A allowed
while read -r from to; do
  [[ -z "$from" || "$from" == \#* ]] && continue
  allowed["$from $to"]=1
done <"$exceptions"

fail=0
declare -A seen
for dir in "$base"/*/; do
  folder=$(basename "$dir")
  if [[ -z "${rank[$folder]+x}" ]]; then
    echo "check_layers: folder '$folder' is not in the order (tools/check_layers.sh, docs/CONVENTIONS.md)" >&2
    fail=1
  fi
done

while IFS= read -r hit; do
  file=${hit%%:*}
  rel=${file#"$base"/}
  from=${rel%%/*}
  # bash's own match: a process per include line cost most of the check's time
  [[ "${hit#*:}" =~ \#include\ \"vantor-common/qvl-basic/([^\"]+)\" ]] || continue
  target=${BASH_REMATCH[1]}
  to=${target%%/*}
  [[ "$from" == "$to" || -z "${rank[$from]+x}" || -z "${rank[$to]+x}" ]] && continue
  ((rank[$to] < rank[$from])) && continue
  key="$rel $target"
  if [[ -n "${allowed[$key]+x}" ]]; then
    seen[$key]=1
    continue
  fi
  echo "check_layers: $rel includes $target: '$to' comes after '$from' in the order" >&2
  fail=1
done < <(grep -rHE '^#include "vantor-common/qvl-basic/' "$base" --include='*.h' --include='*.cpp' --include='*.c' || true)

for key in "${!allowed[@]}"; do
  if [[ -z "${seen[$key]+x}" ]]; then
    echo "check_layers: listed exception '$key' is gone: remove it from $(basename "$exceptions")" >&2
    fail=1
  fi
done

if ((fail)); then
  echo "check_layers: FAILED" >&2
  exit 1
fi
echo "check_layers: base library include order holds (${#allowed[@]} listed exceptions)"
