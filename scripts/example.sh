#!/usr/bin/env bash
# Builds and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh g++ cmake ninja-build libboost-dev
cmake --preset example >/dev/null
cmake --build --preset example --target kestrin_example
build/example/examples/kestrin_example
