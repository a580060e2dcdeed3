#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Builds and runs the example program in the release build tree. A new tree is configured
# without the tests (the `example` preset), so that this needs no GoogleTest; scripts/test.sh
# then adds the tests to the same tree and builds them on the library built here. A tree that
# exists already is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh g++ cmake ninja-build libboost-dev
[ -f build/release/CMakeCache.txt ] || cmake --preset example >/dev/null
cmake --build build/release --target kestrin_example
build/release/examples/kestrin_example
