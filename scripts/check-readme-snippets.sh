#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Builds every C++ block of README.md and of the pages of docs/ exactly as it stands, as a
# program of its own, against the installed package, and runs each: every block is a whole
# program that a reader can paste, and it must finish on its own.
# Usage: scripts/check-readme-snippets.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-readme-snippets.sh <build-dir>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$work/prefix" >/dev/null
mkdir -p "$work/snippets"
count=$(awk -v dir="$work/snippets" '
    /^```cpp[[:space:]]*$/ { n++; file = sprintf("%s/snippet%d.cpp", dir, n); inside = 1
        print FILENAME > (file ".from"); close(file ".from"); next }
    inside && /^```/ { inside = 0; close(file); next }
    inside { print > file }
    END { print n + 0 }' README.md docs/*.md)
[ "$count" -gt 0 ] || { echo "check-readme-snippets: no C++ block in README.md" >&2; exit 1; }
grep -qx README.md "$work"/snippets/*.from || { echo "check-readme-snippets: no C++ block in README.md" >&2; exit 1; }

{
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(ReadmeSnippets LANGUAGES CXX)'
    echo 'find_package(KestrinTimeBoost CONFIG REQUIRED)'
} >"$work/snippets/CMakeLists.txt"
for ((i = 1; i <= count; i++)); do
    cat >>"$work/snippets/CMakeLists.txt" <<CMAKE
add_executable(snippet$i snippet$i.cpp)
target_link_libraries(snippet$i PRIVATE Kestrin::TimeBoost)
target_compile_options(snippet$i PRIVATE -Wall -Wextra -Wpedantic -Werror)
CMAKE
done

cmake -S "$work/snippets" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed >/dev/null
if ! cmake --build "$work/build" -- -k 0 >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    echo "check-readme-snippets: a C++ block does not compile; the programs were:" >&2
    for ((i = 1; i <= count; i++)); do
        echo "--- snippet$i.cpp, from $(cat "$work/snippets/snippet$i.cpp.from")"
        cat -n "$work/snippets/snippet$i.cpp"
    done >&2
    exit 1
fi
for ((i = 1; i <= count; i++)); do
    timeout 60 "$work/build/snippet$i" ||
        { echo "check-readme-snippets: snippet$i, from $(cat "$work/snippets/snippet$i.cpp.from"), failed" >&2; exit 1; }
done
echo "check-readme-snippets: $count C++ blocks of README.md and docs/ build and run"
