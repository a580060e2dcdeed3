#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Windows, cross-built: the library, the examples, the tests and the benchmarks built with
# mingw-w64 (cmake/toolchains/mingw-w64-x86_64.cmake, the windows preset) against Debian's Boost
# headers and GoogleTest and Google Benchmark built for the target (scripts/windows-root.sh),
# then the whole suite under Wine through CMAKE_CROSSCOMPILING_EMULATOR; the idle-timeout example
# and the duration timer's tests then run 20 times in a row (a heap fault there once came and
# went between runs), and the benchmark's smoke run once. Last, the DLL exports the classes that
# the Linux library exports, and nothing of the internals'.
# Usage: scripts/check-windows.sh [repeats]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-20}
# Wine starts each test as a process of its own, slowly: a few at once keep the leg short.
jobs=${CTEST_PARALLEL_LEVEL:-4}
fail() { echo "check-windows: $*" >&2; exit 1; }

scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest libboost-dev cmake ninja-build \
    patch
scripts/windows-root.sh build/windows-root

# One Wine session for every run of the leg, the build's test discovery included (see the
# runner); ended when the leg ends.
cmake/toolchains/wine-run.sh --session-start
trap 'cmake/toolchains/wine-run.sh --session-end' EXIT
cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows -j "$jobs" --output-on-failure
ctest --preset windows -R '^kestrin_idle_timeout$' --repeat until-fail:"$repeats" --output-on-failure
ctest --preset windows -j "$jobs" -R 'DurationTimer' --repeat until-fail:"$repeats" --output-on-failure
# Every case once, with the least work, as on Linux: it proves that they run. Wine is no measure
# of speed, so no figure is asserted, and the summary's verdicts say nothing. The registry bench
# has no smoke mode (its cases hold a million entries); it is built, not run.
cmake/toolchains/wine-run.sh build/windows/bin/kestrin_bench.exe --smoke ||
    fail "the benchmark's smoke run failed under Wine"

# The classes of this library that the DLL exports anything of, or names in anything it exports
# (functions, vtables, type information, templates over them): exactly the public ones, as on
# Linux (scripts/check-symbols.sh).
dll=build/windows/bin/libkestrin-time-boost.dll
exported=$(x86_64-w64-mingw32-objdump -p "$dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NF >= 2 {print $NF}' |
    x86_64-w64-mingw32-c++filt)
classes() { grep -oE 'Kestrin::Time::Boost::[A-Za-z]+' | sed 's/.*:://' | sort -u | xargs; }
public="DeadlineTimer DurationTimer Factory IServiceProvider"
found=$(classes <<<"$exported")
[ "$found" = "$public" ] || fail "the DLL exports or names classes: $found (expected: $public)"
typeinfo=$(grep '^typeinfo for Kestrin::Time::Boost::[A-Za-z]*$' <<<"$exported" | classes)
[ "$typeinfo" = "$public" ] ||
    fail "the DLL exports the type information of: $typeinfo (expected: $public)"
for wanted in 'Kestrin::Time::Boost::DurationTimer::Start(' \
    'Kestrin::Time::Boost::DeadlineTimer::Start(' 'Kestrin::Time::Boost::Factory::Factory('; do
    grep -qF "$wanted" <<<"$exported" || fail "missing export: $wanted"
done
# A consumer of the installed package: the CMake package carries ws2_32 and mswsock, which the
# consumer's own io_context needs, and it runs with the DLLs from the prefix's bin/.
work=$(mktemp -d)
trap 'rm -rf "$work"; cmake/toolchains/wine-run.sh --session-end' EXIT
cmake --install build/windows --prefix "$work/prefix" >/dev/null
config() { dirname "$(find "$work/prefix" -name "$1Config.cmake" | head -1)"; }
cmake -S tests/package -B "$work/consumer" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DKESTRIN_CROSS_ROOT="$PWD/build/windows-root" -DCMAKE_BUILD_TYPE=Release \
    -DKestrinTimeBoost_DIR="$(config KestrinTimeBoost)" \
    -DKestrinOstrel_DIR="$(config KestrinOstrel)" >/dev/null
cmake --build "$work/consumer" >/dev/null
WINEPATH="$work/prefix/bin" cmake/toolchains/wine-run.sh "$work/consumer/consumer.exe" >/dev/null ||
    fail "the consumer of the installed package did not run"
grep -q -- '-lws2_32 -lmswsock' "$(find "$work/prefix" -name kestrin-time-boost.pc)" ||
    fail "the pkg-config file does not pass on ws2_32 and mswsock"

echo "check-windows: built, suite passed under Wine, examples and duration tests $repeats times in a row, benchmark smoke run, exports as on Linux, the installed package consumed"
