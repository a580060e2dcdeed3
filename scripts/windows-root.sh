#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Makes the prefix that a Windows cross-build finds its dependencies in
# (cmake/toolchains/mingw-w64-x86_64.cmake): Debian's Boost headers and CMake files, GoogleTest
# built for x86_64-w64-mingw32 from the sources of Debian's googletest package, and Google
# Benchmark built for it from Debian's source package of benchmark. Debian has no mingw-w64
# build of Benchmark, and its binary packages carry no sources, so the source package is fetched
# with apt-get alone, through a source list and package state of the root's own (the system's apt
# configuration is left as it is); apt checks the files against the signed Sources index, and
# Debian's patches are applied as its own build applies them.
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

# What a complete root holds, written into its .complete: a root made before it held all of this
# is made again.
contents="boost googletest benchmark"
$fresh && rm -rf "$root"
if [ "$(cat "$root/.complete" 2>/dev/null)" = "$contents" ]; then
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

# Google Benchmark, static, with its CMake package under lib/cmake/benchmark (which passes on
# shlwapi, and BENCHMARK_STATIC_DEFINE to its users).
apt_state=$root/.benchmark-apt
mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$apt_state/sources"
# The host's release, whose Benchmark the Linux builds use.
# shellcheck source=/dev/null
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
cat >"$apt_state/sources/debian-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_options=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_state/sources"
    -o Dir::State::Lists="$apt_state/lists" -o Dir::Cache="$apt_state/cache"
    -o Debug::NoLocking=1)
apt-get "${apt_options[@]}" -qq update
# The files go into the root, which apt's own download user may not write to: apt then downloads
# as the caller, as it would anyway after a warning.
(cd "$apt_state" && apt-get "${apt_options[@]}" -o APT::Sandbox::User="$(id -un)" -qq \
    source --download-only benchmark >/dev/null)
orig=$(find "$apt_state" -maxdepth 1 -name 'benchmark_*.orig.tar.*')
version=$(basename "$orig" | sed -E 's/^benchmark_(.*)\.orig\.tar\..*$/\1/')
bench_src=$apt_state/benchmark-$version
mkdir -p "$bench_src"
tar -xf "$orig" -C "$bench_src" --strip-components=1
tar -xf "$(find "$apt_state" -maxdepth 1 -name 'benchmark_*.debian.tar.*')" -C "$bench_src"
if [ -f "$bench_src/debian/patches/series" ]; then
    grep -vE '^[[:space:]]*(#|$)' "$bench_src/debian/patches/series" | while read -r patch_name _; do
        patch -s -p1 -d "$bench_src" <"$bench_src/debian/patches/$patch_name"
    done
fi
# GIT_VERSION as Debian's build gives it: its patches take out the version read from Git tags.
# std::regex and std::steady_clock, which mingw-w64's libstdc++ has, are given: cross-compiling,
# Benchmark's checks for them only compile their programs and warn that they could not run them.
cmake -S "$bench_src" -B "$apt_state/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$root" -DBUILD_SHARED_LIBS=OFF \
    -DGIT_VERSION="$version" -DHAVE_STD_REGEX=1 -DHAVE_STEADY_CLOCK=1 \
    -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF -DBENCHMARK_ENABLE_INSTALL=ON \
    -DBENCHMARK_INSTALL_DOCS=OFF >/dev/null
cmake --build "$apt_state/build"
cmake --install "$apt_state/build" >/dev/null
rm -rf "$apt_state"
echo "$contents" >"$root/.complete"
echo "windows-root: $root"
