#!/usr/bin/env bash
# Checks that no file under src/ declares a lock the compiler cannot check:
# a std::mutex, std::recursive_mutex, std::shared_mutex, a timed one of
# these, or a pthread mutex, rwlock or spinlock. Such locks are clang's
# thread-safety analysis's blind spot; the code locks qvl::Mutex,
# qvl::RecursiveMutex, qvl::SharedMutex and qvl::RwLock
# (vantor-common/qvl-basic/core/Mutex.h, the one file that wraps the standard
# and pthread ones) and marks what each guards.
# What follows // on a line is not read.
#   tools/check_locks.sh [<source folder>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${1:-$root/src}
src=${src%/}

wrappers=vantor-common/qvl-basic/core/Mutex.h
bare='(^|[^[:alnum:]_])(std::(recursive_|shared_)?(timed_)?mutex|pthread_(mutex|rwlock|spinlock)_t)([^[:alnum:]_]|$)'

fail=0
refuse() {
  echo "check_locks: $1" >&2
  fail=1
}

while IFS= read -r hit; do
  rel=${hit#"$src"/}
  rel=${rel%%:*}
  [[ "$rel" == "$wrappers" ]] && continue
  rest=${hit#"$src/$rel":}
  n=${rest%%:*}
  code=${rest#*:}
  code=${code%%//*}
  [[ "$code" =~ $bare ]] || continue
  refuse "$rel:$n: bare ${BASH_REMATCH[2]}: lock a qvl::Mutex, qvl::RecursiveMutex, qvl::SharedMutex or qvl::RwLock and mark what it guards"
done < <(grep -rnE -e 'mutex|pthread_(rwlock|spinlock)_t' "$src" \
  --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' | sort -t: -k1,1 -k2,2n || true)

if ((fail)); then
  echo "check_locks: FAILED" >&2
  exit 1
fi
echo "check_locks: every lock of src/ is an annotated one"
