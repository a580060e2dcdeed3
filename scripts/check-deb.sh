#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Makes the Debian packages of a shared build with `cpack -G DEB` and checks them: lintian
# (scripts/check-lintian.sh), dependencies, the multiarch library directory, the ldconfig trigger
# in place of maintainer scripts, copyright and changelog files, the HTML reference. Then installs
# all three with dpkg, builds and runs the consumer project against /usr with no prefix hints
# (CMake package and pkg-config), removes them and checks that nothing of the library is left
# under /usr. Needs root; installs into this machine's /usr for a few seconds, and removes the
# packages again on any exit.
# Usage: scripts/check-deb.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: check-deb.sh <build-dir>}")
runtime=libkestrin-time-boost1
dev=libkestrin-time-boost-dev
doc=libkestrin-time-boost-doc
fail() { echo "check-deb: $*" >&2; exit 1; }
# Runs a command quietly; shows its output only when it fails.
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "failed: $*"; }; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
known() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv "not-installed"; }
leftovers() { find /usr -xdev \( -ipath '*kestrin*' \) -print; }

[ "$(id -u)" -eq 0 ] || fail "needs root (it installs the packages with dpkg)"
for package in $doc $dev $runtime; do
    ! known $package || fail "$package is known to dpkg already; purge it first"
done
[ -z "$(leftovers)" ] || fail "files of the library are under /usr already:"$'\n'"$(leftovers)"

work=$(mktemp -d)
cleanup() {
    for package in $doc $dev $runtime; do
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
doc_deb=$(ls "$work/debs/${doc}_${version}_all.deb")

scripts/check-lintian.sh "$runtime_deb" "$dev_deb" "$doc_deb"

depends=$(dpkg-deb -f "$dev_deb" Depends)
grep -qF "$runtime (= $version)" <<<"$depends" || fail "$dev does not depend on $runtime (= $version): $depends"
grep -qF "libboost$boost-dev" <<<"$depends" || fail "$dev does not depend on libboost$boost-dev: $depends"
grep -q 'libstdc++6' <<<"$(dpkg-deb -f "$runtime_deb" Depends)" || fail "$runtime has no library dependencies"
holder=$(sed -n 's/^Copyright //p' LICENSE)
[ -n "$holder" ] || fail "LICENSE names no copyright holder"
for deb in "$runtime_deb" "$dev_deb" "$doc_deb"; do
    package=$(dpkg-deb -f "$deb" Package)
    copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright") ||
        fail "$package carries no copyright file"
    grep -qxF "Copyright: $holder" <<<"$copyright" || fail "$package: copyright does not name $holder"
    grep -qF 'Boost Software License - Version 1.0' <<<"$copyright" ||
        fail "$package: copyright lacks the licence text"
    changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/changelog.gz" | gunzip) ||
        fail "$package carries no changelog.gz"
    grep -q "^kestrin-time-boost ($version) " <<<"${changelog%%$'\n'*}" ||
        fail "$package: the changelog does not begin with $version"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for lib in libkestrin-ostrel.so.1 libkestrin-time-boost.so.1; do
    grep -qE "\./usr/lib/$multiarch/$lib( |$)" <<<"$(dpkg-deb -c "$runtime_deb")" ||
        fail "$runtime lacks /usr/lib/$multiarch/$lib"
done
grep -q "\./usr/lib/$multiarch/pkgconfig/kestrin-time-boost.pc\$" <<<"$(dpkg-deb -c "$dev_deb")" ||
    fail "$dev lacks the pkg-config file in /usr/lib/$multiarch/pkgconfig"
# ldconfig runs from a trigger: no maintainer scripts.
control=$(dpkg-deb --ctrl-tarfile "$runtime_deb" | tar -t)
grep -qx './triggers' <<<"$control" &&
    grep -qx 'activate-noawait ldconfig' <<<"$(dpkg-deb --ctrl-tarfile "$runtime_deb" | tar -xO ./triggers)" ||
    fail "$runtime has no ldconfig trigger"
if grep -qxE '\./(preinst|postinst|prerm|postrm)' <<<"$control"; then
    fail "$runtime has maintainer scripts:"$'\n'"$control"
fi
front=$(dpkg-deb --fsys-tarfile "$doc_deb" | tar -xO "./usr/share/doc/$doc/html/index.html") ||
    fail "$doc has no html/index.html"
grep -q 'class="title">Kestrin Time Boost' <<<"$front" || fail "$doc: the reference's front page is not the README"

dpkg -i "$runtime_deb" "$dev_deb" "$doc_deb" >/dev/null
grep -q "libkestrin-time-boost.so.1 .*/lib/$multiarch/libkestrin-time-boost.so.1" <<<"$(ldconfig -p)" ||
    fail "the library is not in the linker cache: the ldconfig trigger did not run"
[ -f /usr/share/kestrin-time-boost/lsan.supp ] || fail "$dev did not install the LeakSanitizer suppressions"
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

dpkg -r $doc $dev $runtime >/dev/null
for package in $doc $dev $runtime; do
    ! known $package || fail "$package is still known to dpkg after dpkg -r"
done
if grep -q 'libkestrin' <<<"$(ldconfig -p)"; then
    fail "the libraries stay in the linker cache after dpkg -r: the ldconfig trigger did not run"
fi
[ -z "$(leftovers)" ] || fail "left under /usr after dpkg -r:"$'\n'"$(leftovers)"
echo "check-deb: $runtime, $dev and $doc pass lintian, install, serve the consumer from /usr" \
    "and remove cleanly"
