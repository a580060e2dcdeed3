#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Makes the prefix that a Windows cross-build finds its dependencies in
# (cmake/toolchains/mingw-w64-x86_64.cmake): Debian's Boost headers and CMake files, and
# GoogleTest built for x86_64-w64-mingw32 from the sources of Debian's googletest package.
# The host's /usr/include cannot serve: it holds glibc's headers. Debian's Boost CMake files find
# the headers three levels above their own folder, so they go under lib/x86_64-w64-mingw32/cmake/
# as on Debian, and the headers under include/. Made once; run again with --fresh to remake it.
# Usage: scripts/windows-root.sh [root]   (default build/windows-root)
set -euo pipefail
cd "$(dirname "$0")/.."
fresh=false
[ "${1:-}" = --fresh ] && { fresh=true; shift; }
root=$(realpath -m "${1:-build/windows-root}")
toolchain=$PWD/cmake/toolchains/mingw-w64-x86_64.cmake
triplet=x86_64-w64-mingw32

$fresh && rm -rf "$root"
if [ -f "$root/.complete" ]; then
    exit 0
fi
rm -rf "$root"
mkdir -p "$root/include" "$root/lib/$triplet/cmake"

# Boost: headers only. A copy of the header tree, so that the root stands on its own.
cp -a /usr/include/boost "$root/include/"
for dir in /usr/lib/x86_64-linux-gnu/cmake/Boost-* /usr/lib/x86_64-linux-gnu/cmake/boost_headers-* \
    /usr/lib/x86_64-linux-gnu/cmake/BoostDetectToolset-*; do
    cp -a "$dir" "$root/lib/$triplet/cmake/"
done

# GoogleTest, static, with its CMake package under lib/cmake/GTest.
gtest_build=$root/.gtest-build
cmake -S /usr/src/googletest -B "$gtest_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$root" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
cmake --build "$gtest_build"
cmake --install "$gtest_build" >/dev/null
rm -rf "$gtest_build"
touch "$root/.complete"
echo "windows-root: $root"
