#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Runs clang-tidy, with the checks of .clang-tidy and every warning an error, on the library's
# sources in src/ and on every public header: each header through the build's translation unit
# that includes only it (tests/headers), so a header that no source includes is checked too.
# Uses the compile commands of a configured build; the files run in parallel, one per core.
# Usage: scripts/check-tidy.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build/release}")
fail() { echo "check-tidy: $*" >&2; exit 1; }

[ -f "$build/compile_commands.json" ] ||
    fail "no compile_commands.json in $build: configure it with a preset (cmake --preset release)"
tidy=$(command -v clang-tidy || command -v clang-tidy-14) || fail "clang-tidy is not installed"

# The sources that this build compiles: the platform seam's form for another family of systems
# (src/platform/Windows.cpp on Linux) is not among them.
mapfile -t sources < <(git ls-files 'src/*.cpp' |
    while read -r source; do grep -qF "$root/$source" "$build/compile_commands.json" && echo "$source"; done)
mapfile -t headers < <(find "$build/tests/headers" -maxdepth 1 -name '*.cpp' 2>/dev/null | sort)
[ ${#headers[@]} -gt 0 ] ||
    fail "no header units in $build/tests/headers: configure the build with its tests"
# Reports from this project's headers only, not from Boost's or the standard library's.
filter="^$root/(include|src|ostrel/include)/"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${sources[@]}" "${headers[@]}" |
    xargs -0 -n 1 -P "$(nproc)" "$tidy" -p "$build" --quiet --warnings-as-errors='*' \
        --header-filter="$filter" >"$log" 2>&1 || status=$?
# clang's count of the warnings that the filter left out is no finding.
grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
[ $status -eq 0 ] || fail "clang-tidy found the faults above"
echo "check-tidy: ${#sources[@]} sources and ${#headers[@]} public headers pass clang-tidy"
