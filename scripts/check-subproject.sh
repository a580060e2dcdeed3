#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Uses the library from a parent project, as a team that vendors it would:
# - through FetchContent, in a parent that builds tests of its own: the library builds no
#   tests, benchmarks or examples and installs nothing, unless KESTRIN_INSTALL is turned on;
# - through add_subdirectory with KESTRIN_BUILD_OSTREL=OFF, in a parent that has its own build
#   of the Kestrin::Time interfaces: the library links that one, and no libkestrin-ostrel is
#   built or needed.
# Both parents build and run the consumer program.
# Usage: scripts/check-subproject.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-subproject: $*" >&2; exit 1; }
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "failed: $*"; }; }

version=$(sed -n 's/^    VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
mkdir -p "$work/fetch" "$work/own"
cat >"$work/fetch/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(Parent LANGUAGES CXX)
include(CTest)
include(FetchContent)
FetchContent_Declare(KestrinTimeBoost SOURCE_DIR "$root")
FetchContent_MakeAvailable(KestrinTimeBoost)
add_executable(parent_app "$root/tests/package/main.cpp")
target_compile_definitions(parent_app PRIVATE EXPECTED_VERSION="$version")
target_link_libraries(parent_app PRIVATE Kestrin::TimeBoost)
add_test(NAME parent_app COMMAND parent_app)
install(TARGETS parent_app)
CMAKE

quiet cmake -S "$work/fetch" -B "$work/fetch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
sub="$work/fetch/build/_deps/kestrintimeboost-build"
[ -d "$sub/src" ] || fail "no subproject build in $sub"
if [ -e "$sub/tests" ] || [ -e "$sub/bench" ] || [ -e "$sub/examples" ] || [ -e "$sub/docs" ]; then
    fail "the library builds its own tests, benchmarks, examples or docs as a subproject"
fi
quiet cmake --build "$work/fetch/build"
tests=$(ctest --test-dir "$work/fetch/build" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 1 ] || fail "the parent has $tests tests, not its own 1"
quiet ctest --test-dir "$work/fetch/build" --output-on-failure
quiet cmake --install "$work/fetch/build" --prefix "$work/fetch/prefix"
installed=$(cd "$work/fetch/prefix" && find . -type f | sort)
[ "$installed" = "./bin/parent_app" ] || fail "the library installed files of its own:"$'\n'"$installed"
# ...unless the parent asks for it.
quiet cmake "$work/fetch/build" -DKESTRIN_INSTALL=ON
quiet cmake --build "$work/fetch/build"
quiet cmake --install "$work/fetch/build" --prefix "$work/fetch/prefix-with"
[ -f "$work/fetch/prefix-with/lib/cmake/KestrinTimeBoost/KestrinTimeBoostConfig.cmake" ] ||
    fail "KESTRIN_INSTALL=ON installed no package"

# The parent's own build of the interfaces, here from the same sources under its own name.
cat >"$work/own/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(OwnInterfaces LANGUAGES CXX)
add_library(app_time SHARED $(ls ostrel/src/*.cpp | sed "s|^|\"$root/|; s|$|\"|" | tr '\n' ' '))
include(GenerateExportHeader)
generate_export_header(app_time BASE_NAME KESTRIN_TIME
    EXPORT_FILE_NAME "\${PROJECT_BINARY_DIR}/include/Kestrin/Time/Export.hpp")
target_include_directories(app_time PUBLIC "$root/ostrel/include" "\${PROJECT_BINARY_DIR}/include")
target_compile_features(app_time PUBLIC cxx_std_17)
set_target_properties(app_time PROPERTIES DEFINE_SYMBOL KESTRIN_TIME_BUILDING
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
add_library(Kestrin::Ostrel ALIAS app_time)
set(KESTRIN_BUILD_OSTREL OFF)
add_subdirectory("$root" kestrin)
add_executable(parent_app "$root/tests/package/main.cpp")
target_compile_definitions(parent_app PRIVATE EXPECTED_VERSION="$version")
target_link_libraries(parent_app PRIVATE Kestrin::TimeBoost)
CMAKE
quiet cmake -S "$work/own" -B "$work/own/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
quiet cmake --build "$work/own/build"
if grep -q . <<<"$(find "$work/own/build" -name 'libkestrin-ostrel*')"; then
    fail "KESTRIN_BUILD_OSTREL=OFF still built libkestrin-ostrel"
fi
grep -q 'NEEDED.*libapp_time' <<<"$(readelf -d "$work/own/build/kestrin/src/libkestrin-time-boost.so")" ||
    fail "the library does not link the parent's interface library"
"$work/own/build/parent_app"
echo "check-subproject: FetchContent and add_subdirectory (with the parent's own interfaces) work"
