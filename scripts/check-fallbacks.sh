#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# The POSIX fallbacks, on Linux: the library built with KESTRIN_FORCE_POSIX_FALLBACKS, which
# takes the path that macOS and the BSDs take for every system extension (std::mutex for glibc's
# adaptive mutex, the fork gate's stripes without membarrier, no thread name), and the whole
# suite run against it.
# Usage: scripts/check-fallbacks.sh [build-dir]   (default build/fallbacks)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fallbacks}
fail() { echo "check-fallbacks: $*" >&2; exit 1; }

configured=$(cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRIN_WARNINGS_AS_ERRORS=ON -DKESTRIN_BUILD_DOCS=OFF -DKESTRIN_FORCE_POSIX_FALLBACKS=ON)
grep -qx -- '-- Kestrin Time Boost: system extensions used: ' <<<"$configured" ||
    fail "the build still uses system extensions: $(grep 'extensions used' <<<"$configured")"
cmake --build "$build"
lib="$build/src/libkestrin-time-boost.so"
if nm -D --undefined-only "$lib" | grep -wE 'pthread_setname_np|syscall'; then
    fail "the library still calls the extensions above"
fi
ctest --test-dir "$build" --output-on-failure --no-tests=error
echo "check-fallbacks: the whole suite passes with every POSIX fallback"
