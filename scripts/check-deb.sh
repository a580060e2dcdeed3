#!/usr/bin/env bash
# Makes the Debian packages of a shared build with `cpack -G DEB`, checks their dependencies and
# licence, installs both with dpkg, builds and runs the consumer project against /usr with no
# prefix hints (CMake package and pkg-config), removes them and checks that nothing of the
# library is left under /usr. Needs root; installs into this machine's /usr for a few seconds,
# and removes the packages again on any exit.
# Usage: scripts/check-deb.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: check-deb.sh <build-dir>}")
runtime=libkestrin-time-boost1
dev=libkestrin-time-boost-dev
fail() { echo "check-deb: $*" >&2; exit 1; }
# Runs a command quietly; shows its output only when it fails.
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "failed: $*"; }; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
known() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv "not-installed"; }
leftovers() { find /usr -xdev \( -ipath '*kestrin*' \) -print; }

[ "$(id -u)" -eq 0 ] || fail "needs root (it installs the packages with dpkg)"
for package in $dev $runtime; do
    ! known $package || fail "$package is known to dpkg already; purge it first"
done
[ -z "$(leftovers)" ] || fail "files of the library are under /usr already:"$'\n'"$(leftovers)"

work=$(mktemp -d)
cleanup() {
    # Purge, not only remove: the runtime package's ldconfig scripts keep it known to dpkg.
    for package in $dev $runtime; do
        if known $package; then dpkg -P $package >/dev/null || true; fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP  # exit, so that the EXIT trap removes the packages
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null 2>&1) || fail "cpack -G DEB failed"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
boost=$(sed -n 's/^set(_kestrin_boost_version "\([0-9]*\.[0-9]*\)\..*")/\1/p' \
    "$build/KestrinTimeBoostConfig.cmake")
runtime_deb=$(ls "$work/debs/${runtime}_${version}_"*.deb)
dev_deb=$(ls "$work/debs/${dev}_${version}_"*.deb)

depends=$(dpkg-deb -f "$dev_deb" Depends)
grep -qF "$runtime (= $version)" <<<"$depends" || fail "$dev does not depend on $runtime (= $version): $depends"
grep -qF "libboost$boost-dev" <<<"$depends" || fail "$dev does not depend on libboost$boost-dev: $depends"
grep -q 'libstdc++6' <<<"$(dpkg-deb -f "$runtime_deb" Depends)" || fail "$runtime has no library dependencies"
for deb in "$runtime_deb" "$dev_deb"; do
    package=$(dpkg-deb -f "$deb" Package)
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright" | cmp -s - LICENSE ||
        fail "$package carries no copyright file"
done
grep -q 'libkestrin-ostrel.so.1' <<<"$(dpkg-deb -c "$runtime_deb")" || fail "$runtime lacks libkestrin-ostrel"

dpkg -i "$runtime_deb" "$dev_deb" >/dev/null
quiet cmake -S tests/package -B "$work/consumer" -G Ninja
grep -q '^KestrinTimeBoost_DIR:PATH=/usr/' "$work/consumer/CMakeCache.txt" ||
    fail "the consumer did not find the package under /usr"
quiet cmake --build "$work/consumer"
"$work/consumer/consumer"
"$work/consumer/duration-only"
# shellcheck disable=SC2046 # word splitting of the flags is intended
c++ -std=c++17 tests/package/main.cpp -o "$work/consumer-pc" \
    -DEXPECTED_VERSION="\"$(pkg-config --modversion kestrin-time-boost)\"" \
    $(pkg-config --cflags --libs kestrin-time-boost)
"$work/consumer-pc"

dpkg -r $dev $runtime >/dev/null
[ -z "$(leftovers)" ] || fail "left under /usr after dpkg -r:"$'\n'"$(leftovers)"
echo "check-deb: $runtime and $dev install, serve the consumer from /usr and remove cleanly"
