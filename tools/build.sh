#!/usr/bin/env bash
# Configures and builds one of the build trees:
#   release  optimised, no sanitizers: the product and the benchmarks, with
#            gcc; a compiler warning fails it
#   test     clang with ASan, UBSan and libFuzzer hooks: tests and fuzz targets
#   tsan-libs  the ThreadSanitizer tree's libraries, test support and
#            executables only: what every program of that tree needs,
#            whichever the record chooses (tools/test.sh builds them while
#            the test tree's tests run)
#   tsan     clang with ThreadSanitizer: builds the test programs with a
#            suite that starts a thread, as the test tree's last run recorded
#            them (build/test/thread-record; every test program while there
#            is no record), each from the files that hold such a suite, and
#            runs those suites, labelled "threads" (extra arguments go to
#            ctest)
set -euo pipefail
kind=${1:-release}
root=$(cd "$(dirname "$0")/.." && pwd)
# The sanitizer trees keep line tables only: enough for file:line in every
# report, and far less to compile and link (VELOMAR_TEST_DEBUG=-g for a
# debugger). lld links the many large test and fuzz programs much faster.
# The test tree builds the test, fuzz and benchmark programs' own sources at
# -O0 (code generation at -O1 was most of their compile time) and the
# libraries under test at -O1; ASan and UBSan check both. The libraries stay
# at -O1: at -O0 (30 % less to compile) a case that searches a long log
# line with the shell's regular expression, within the length the product
# caps it to, ran out of stack, whose frames are far larger unoptimised.
# The ThreadSanitizer tree builds its test programs' own sources at -O0 too.
# The test tree links its programs position-dependent: a million relative
# relocations fewer to write at each link and to apply at each start of a
# test program (one per suite).
debug=${VELOMAR_TEST_DEBUG:--gline-tables-only}
linker=
if command -v ld.lld >/dev/null 2>&1; then linker=-fuse-ld=lld; fi
# Without ccache each library parses the standard headers once
# (VELOMAR_LIBRARY_PCH); with it the libraries' objects stay shared between
# trees, which a precompiled header, built under each tree's paths, stops.
pch=ON
if [ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then pch=OFF; fi
case "$kind" in
  release)
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVELOMAR_TESTS=OFF -DVELOMAR_BENCH=ON -DVELOMAR_LIBRARY_PCH=$pch -DVELOMAR_WERROR=ON >/dev/null
    cmake --build "$root/build/release"
    ;;
  test)
    cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 $debug" -DCMAKE_C_FLAGS_DEBUG="-O1 $debug" \
      -DCMAKE_EXE_LINKER_FLAGS="$linker -no-pie" \
      -DVELOMAR_TEST_CODE_OPTIONS=-O0 \
      -DVELOMAR_SANITIZE=ON -DVELOMAR_FUZZ=ON -DVELOMAR_TESTS=ON -DVELOMAR_BENCH=ON -DVELOMAR_LIBRARY_PCH=$pch >/dev/null
    cmake --build "$root/build/test"
    ;;
  tsan | tsan-libs)
    record=$root/build/test/thread-record
    cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 $debug" -DCMAKE_C_FLAGS_DEBUG="-O1 $debug" \
      -DCMAKE_EXE_LINKER_FLAGS="$linker" \
      -DVELOMAR_TEST_CODE_OPTIONS=-O0 \
      -DVELOMAR_TSAN=ON -DVELOMAR_TESTS=ON -DVELOMAR_BENCH=OFF -DVELOMAR_THREAD_RECORD="$record" \
      -DVELOMAR_LIBRARY_PCH=$pch >/dev/null
    if [ "$kind" = tsan-libs ]; then
      cmake --build "$root/build/tsan" --target qvlbasic vncommon hippkt velsh map2 map2features hipcfg hipd \
        testsupport testenv testmgr hip hip-firmware velomar-testmgr
      exit 0
    fi
    programs=()
    shopt -s nullglob
    for dir in "$record"/*/; do
      files=("$dir"*)
      if [ ${#files[@]} -gt 0 ]; then programs+=("$(basename "$dir")"); fi
    done
    if [ ${#programs[@]} -eq 0 ]; then
      cmake --build "$root/build/tsan"
    else
      cmake --build "$root/build/tsan" --target "${programs[@]}"
    fi
    shift || true
    cd "$root/build/tsan"
    # A race fails the test: TSan ends the process with 66 after its report.
    # tools/tsan.supp lists findings inside third-party code only.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:exitcode=66:suppressions=$root/tools/tsan.supp}
    # Two slots more than processors, as in the test tree (tools/test.sh).
    ctest -j "$(($(nproc) + 2))" -L threads --output-on-failure "$@"
    ;;
  *)
    echo "usage: $0 release|test|tsan|tsan-libs" >&2
    exit 2
    ;;
esac
