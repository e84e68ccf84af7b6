#!/usr/bin/env bash
# Configures and builds one of the two build trees:
#   release  optimised, no sanitizers: the product and the benchmarks
#   test     clang with ASan, UBSan and libFuzzer hooks: tests and fuzz targets
set -euo pipefail
kind=${1:-release}
root=$(cd "$(dirname "$0")/.." && pwd)
case "$kind" in
  release)
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVELOMAR_TESTS=OFF -DVELOMAR_BENCH=ON >/dev/null
    cmake --build "$root/build/release"
    ;;
  test)
    cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
      -DVELOMAR_SANITIZE=ON -DVELOMAR_FUZZ=ON -DVELOMAR_TESTS=ON -DVELOMAR_BENCH=ON >/dev/null
    cmake --build "$root/build/test"
    ;;
  *)
    echo "usage: $0 release|test" >&2
    exit 2
    ;;
esac
