#!/usr/bin/env bash
# Installs the dependencies, builds the release tree (a warning fails it)
# and the sanitizer tree and runs every test, the fuzz corpora and the
# benchmark smoke runs included; then builds the ThreadSanitizer tree and
# runs the suites that the first run recorded as starting a thread. Both
# trees' tests run even when the first fails; the exit status fails when
# either did.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
# The product as it ships, with gcc: a new compiler warning fails the run
# here (the test tree is built with clang and does not see gcc's).
"$root/tools/build.sh" release
"$root/tools/build.sh" test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
# The tests leave the cores idle a third of the time (daemons' timers,
# waits on each other): the ThreadSanitizer tree's libraries, which every
# program of it needs, build meanwhile at the lowest priority, so the tests
# keep the processors whenever they can use them.
libs_log=$root/build/tsan-libs.log
mkdir -p "$root/build"
nice -n 19 "$root/tools/build.sh" tsan-libs >"$libs_log" 2>&1 &
libs=$!
# Two slots more than processors: the tests wait on daemons, timers and each
# other a good part of their time, which the extra two fill.
(cd "$root/build/test" && ctest -j "$(($(nproc) + 2))" --output-on-failure --timeout 600 "$@") || status=1
if ! wait $libs; then
  cat "$libs_log"
  echo "test.sh: the ThreadSanitizer tree's libraries did not build" >&2
  exit 1
fi
# The run above has just written build/test/thread-record, which chooses
# what the ThreadSanitizer tree builds and runs.
"$root/tools/build.sh" tsan --timeout 600 "$@" || status=1
exit $status
