#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Builds the library and its tests against Boost 1.81 (Debian 12's libboost1.81-dev) and runs the
# whole suite, so that a Boost upgrade that changes the timers' behaviour, or their allocations
# (the allocation-count test), fails here. That package conflicts with the 1.74 headers the build
# normally uses, so it is never installed: apt-get download fetches it and dpkg-deb -x unpacks it
# into a private root, which the build alone sees. Without apt lists that know the package, it
# runs apt-get update (as root).
#
#   scripts/check-boost181.sh [build-dir]     (default: build/boost181)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/boost181}

if ! apt-cache show libboost1.81-dev >/dev/null 2>&1; then
    apt-get update -qq
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download writes to the current directory; as root it warns that it cannot drop to _apt.
(cd "$work" && apt-get download -q libboost1.81-dev 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
deb=$(find "$work" -maxdepth 1 -name 'libboost1.81-dev_*.deb' -print -quit)
if [[ -z $deb ]]; then
    echo "check-boost181: could not download libboost1.81-dev" >&2
    exit 1
fi
dpkg-deb -x "$deb" "$work/root"
boostDir=$(find "$work/root" -type d -name 'Boost-1.81.0' -print -quit)

rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_WARNINGS_AS_ERRORS=ON \
    -DBoost_DIR="$boostDir" | tee "$work/configure.log"
grep -q 'Kestrin Time Boost: Boost 1.81.0' "$work/configure.log" || {
    echo "check-boost181: the build did not pick Boost 1.81.0" >&2
    exit 1
}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
rm -rf "$build"
