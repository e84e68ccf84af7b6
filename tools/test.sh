#!/usr/bin/env bash
# Installs the dependencies, builds the sanitizer tree and runs every test,
# the fuzz corpora and the benchmark smoke runs included; then builds the
# ThreadSanitizer tree and runs in it every suite that started a thread in
# that run. Arguments go to both ctest runs (for example -R Netns).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh" test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
(cd "$root/build/test" && ctest -j "$(nproc)" --output-on-failure --timeout 600 "$@") || status=$?
# The sanitizer tree's run has just recorded which suites start a thread.
"$root/tools/build.sh" tsan "$@" || status=$?
exit "$status"
