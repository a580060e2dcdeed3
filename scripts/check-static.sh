#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Builds static libraries with BUILD_TESTING=OFF, with GoogleTest and Google Benchmark hidden
# from CMake so that any need of them fails, runs the example program, then checks the
# installed static package with the consumer projects (scripts/check-package.sh).
# Usage: scripts/check-static.sh [build-dir]   (default build/static)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/static}
fail() { echo "check-static: $*" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIN_WARNINGS_AS_ERRORS=ON \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DKESTRIN_BUILD_DOCS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$build"

[ -f "$build/src/libkestrin-time-boost.a" ] && [ -f "$build/ostrel/libkestrin-ostrel.a" ] ||
    fail "BUILD_SHARED_LIBS=OFF built no static libraries"
if grep -q . <<<"$(find "$build" -name 'libkestrin-*.so*')"; then
    fail "BUILD_SHARED_LIBS=OFF built shared libraries"
fi
if grep -qiE 'gtest|_test|kestrin_bench' <<<"$(ninja -C "$build" -t targets all)"; then
    fail "BUILD_TESTING=OFF still builds tests or benchmarks"
fi
if grep -q 'NEEDED.*libkestrin' <<<"$(readelf -d "$build/examples/kestrin_example")"; then
    fail "the example needs a shared libkestrin"
fi
"$build/examples/kestrin_example" >/dev/null

scripts/check-package.sh "$build"
echo "check-static: static build without GoogleTest or Google Benchmark works end to end"
