#!/usr/bin/env bash
# Runs each test program of a built tree whole, one process for all of its
# suites (CTest gives each suite a process of its own), so that a case
# tripping over what an earlier one left behind shows. Prints a line per
# program and ends non-zero when one failed; the logs stay in <tree>/whole/.
#   tools/run_whole.sh [tree (build/test)] [programs at once (2)] [seconds per program (1800)]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "${1:-$root/build/test}" && pwd)
jobs=${2:-2}
limit=${3:-1800}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$tree/whole"
# The programs CTest splits into suites: the ones with a generated list.
mapfile -t programs < <(find "$tree/tests" -name '*_tests_include.cmake' | sed 's/_include\.cmake$//' | sort)
run_one() {
  local program=$1 tree=$2 limit=$3 name log rc
  name=$(basename "$program")
  log=$tree/whole/$name.log
  if [ ! -x "$program" ]; then
    echo "$name: not built"
    return 1
  fi
  (cd "$(dirname "$program")" && timeout -k 30 "$limit" "$program" >"$log" 2>&1)
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "$name: passed"
  else
    echo "$name: FAILED ($rc), $log"
    grep -oE '^\[  FAILED  \] [^ ]+\.[^ ,]+' "$log" | sort -u | sed 's/^/  /'
  fi
  return $rc
}
export -f run_one
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$tree" "$limit"
