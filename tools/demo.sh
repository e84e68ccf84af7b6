#!/usr/bin/env bash
# The main job: installs the dependencies, builds the product and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh" release
"$root/build/release/src/hip" -V
