#!/usr/bin/env bash
# Checks the include order of the source tree:
#  - every C or C++ file under src/ is on a layer of docs/architecture.md and
#    includes only from its own layer and the layers below it;
#  - a folder of the base library includes only from folders before it in
#    ORDER (docs/CONVENTIONS.md).
# An include against either order fails the check unless it is listed in
# tools/layer-exceptions.txt. It fails as well on a file on no layer, on a
# base library folder not in ORDER, and on a listed exception that is gone
# (so the list stays exact).
#   tools/check_layers.sh [<source folder> [<exceptions file>]]
set -euo pipefail
shopt -s globstar nullglob
root=$(cd "$(dirname "$0")/.." && pwd)
src=${1:-$root/src}
src=${src%/}
exceptions=${2:-$root/tools/layer-exceptions.txt}
layers_doc=$root/docs/architecture.md
base=vantor-common/qvl-basic

ORDER="time core status log files threads json net validation os profiles state device logsinks crypto dns tmstat linux rpc"

declare -A rank
i=0
for f in $ORDER; do
  rank[$f]=$i
  i=$((i + 1))
done

# The layers, lowest first: the block of docs/architecture.md that opens
# with "```layers", a layer a line, its name and then its paths.
declare -A layer_at
layer_names=()
in_block=0
while IFS= read -r line; do
  if ((in_block)); then
    [[ "$line" == '```'* ]] && break
    read -ra words <<<"$line"
    ((${#words[@]})) || continue
    for p in "${words[@]:1}"; do layer_at[$p]=${#layer_names[@]}; done
    layer_names+=("${words[0]}")
  elif [[ "$line" == '```layers' ]]; then
    in_block=1
  fi
done <"$layers_doc"
if ((${#layer_names[@]} == 0)); then
  echo "check_layers: no \`\`\`layers block in $layers_doc" >&2
  exit 1
fi

# Sets `found` to the layer of a path below src/: its own entry, else the
# entry of its nearest folder; empty when it is on none.
layer_of() {
  local p=$1
  found=${layer_at[$p]-}
  [[ -n "$found" ]] && return
  while [[ "$p" == */* ]]; do
    p=${p%/*}
    found=${layer_at[$p/]-}
    [[ -n "$found" ]] && return
  done
  return 0
}

declare -A allowed
while read -r from to; do
  [[ -z "$from" || "$from" == \#* ]] && continue
  allowed["$from $to"]=1
done <"$exceptions"

fail=0
declare -A seen

for dir in "$src/$base"/*/; do
  folder=$(basename "$dir")
  if [[ -z "${rank[$folder]+x}" ]]; then
    echo "check_layers: folder '$base/$folder' is not in the order (tools/check_layers.sh, docs/CONVENTIONS.md)" >&2
    fail=1
  fi
done

for file in "$src"/**/*.{h,hpp,c,cc,cpp}; do
  rel=${file#"$src"/}
  layer_of "$rel"
  if [[ -z "$found" ]]; then
    echo "check_layers: $rel is on no layer (docs/architecture.md)" >&2
    fail=1
  fi
done

# An include below one of these is against an order unless it is listed.
refuse() {
  local key="$1 $2"
  if [[ -n "${allowed[$key]+x}" ]]; then
    seen[$key]=1
    return
  fi
  echo "check_layers: $1 includes $2: $3" >&2
  fail=1
}

# bash's own matching throughout: a process per include line cost most of
# the check's time.
include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
while IFS= read -r hit; do
  file=${hit%%:*}
  rel=${file#"$src"/}
  [[ "${hit#*:}" =~ $include_re ]] || continue
  inc=${BASH_REMATCH[1]}
  dir=.
  [[ "$rel" == */* ]] && dir=${rel%/*}
  # Where the compiler finds it; what is in none of these is generated
  # into the build tree under src/'s own paths.
  if [[ -e "$src/$dir/$inc" && "$dir" != . ]]; then
    target=$dir/$inc
  elif [[ -e "$src/$inc" ]]; then
    target=$inc
  elif [[ -e "$src/include/$inc" ]]; then
    target=include/$inc
  else
    target=$inc
  fi

  layer_of "$rel"
  from=$found
  [[ -z "$from" ]] && continue
  layer_of "$target"
  to=$found
  if [[ -z "$to" ]]; then
    refuse "$rel" "$target" "it is on no layer (docs/architecture.md)"
  elif ((to > from)); then
    refuse "$rel" "$target" "layer '${layer_names[to]}' is above '${layer_names[from]}' (docs/architecture.md)"
  fi

  [[ "$rel" == "$base"/*/* && "$target" == "$base"/*/* ]] || continue
  from=${rel#"$base"/}
  from=${from%%/*}
  to=${target#"$base"/}
  to=${to%%/*}
  [[ "$from" == "$to" || -z "${rank[$from]+x}" || -z "${rank[$to]+x}" ]] && continue
  ((rank[$to] < rank[$from])) && continue
  refuse "$rel" "$target" "'$to' comes after '$from' in the base library's order"
done < <(grep -rHE '^\s*#\s*include\s*"' "$src" --include='*.h' --include='*.hpp' --include='*.c' \
  --include='*.cc' --include='*.cpp' || true)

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
echo "check_layers: includes follow the layers and the base library's order (${#allowed[@]} listed exceptions)"
