#!/usr/bin/env bash
# Installs a build into a temporary prefix, then builds and runs the consumer project against it,
# once through the CMake package and once through pkg-config.
# Usage: scripts/check-package.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-package.sh <build-dir>}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
lib=$(find "$prefix" -name 'libkestrin-time-boost.so.*.*' | head -n 1)
readelf -d "$lib" | grep -q "SONAME.*libkestrin-time-boost.so.1" || { echo "bad SONAME"; exit 1; }

cmake -S tests/package -B "$prefix/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH="$(dirname "$lib")" "$prefix/consumer/consumer"

export PKG_CONFIG_PATH="$(dirname "$lib")/pkgconfig"
# shellcheck disable=SC2046 # word splitting of the flags is intended
c++ -std=c++17 tests/package/main.cpp -o "$prefix/consumer-pc" \
    $(pkg-config --define-prefix --cflags --libs kestrin-time-boost)
LD_LIBRARY_PATH="$(dirname "$lib")" "$prefix/consumer-pc"
