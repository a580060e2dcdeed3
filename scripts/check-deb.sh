#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Makes the Debian packages of a shared build with `cpack -G DEB` and checks them: lintian
# (scripts/check-lintian.sh), dependencies, the multiarch library directory, the ldconfig trigger
# in place of maintainer scripts, the symbols files against the libraries, copyright and
# changelog files, the reference with its doc-base entry and the examples. Then installs them
# with dpkg as an application with its own interface package does, without the stand-in's -dev
# package, and builds and runs a consumer with its own interface library against /usr
# (tests/own-interfaces); then adds the stand-in's -dev package and builds and runs the consumer
# project (CMake package and pkg-config) and the shipped examples against /usr with no prefix
# hints. Removes them and checks that nothing of the library is left under /usr. Needs root;
# installs into this machine's /usr for a few seconds, and removes the packages again on any
# exit.
# Usage: scripts/check-deb.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: check-deb.sh <build-dir>}")
runtime=libkestrin-time-boost1
dev=libkestrin-time-boost-dev
doc=libkestrin-time-boost-doc
ostrel=libkestrin-ostrel1
ostrel_dev=libkestrin-ostrel-dev
packages="$doc $dev $ostrel_dev $runtime $ostrel"  # in the order dpkg removes them
fail() { echo "check-deb: $*" >&2; exit 1; }
# Runs a command quietly; shows its output only when it fails.
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "failed: $*"; }; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
known() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv "not-installed"; }
leftovers() { find /usr -xdev \( -ipath '*kestrin*' \) -print; }

[ "$(id -u)" -eq 0 ] || fail "needs root (it installs the packages with dpkg)"
for package in $packages; do
    ! known $package || fail "$package is known to dpkg already; purge it first"
done
[ -z "$(leftovers)" ] || fail "files of the library are under /usr already:"$'\n'"$(leftovers)"

work=$(mktemp -d)
cleanup() {
    for package in $packages; do
        if known $package; then dpkg -P $package >/dev/null || true; fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP  # exit, so that the EXIT trap removes the packages
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
# CPack says nothing that could mislead: no warning, no "... not set, the package will have no
# dependencies" that names no package.
if grep -E 'Warning|WARNING|not set, the package' "$work/cpack.log"; then
    fail "cpack printed the warnings above"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
version_major=${version%%.*}
boost=$(sed -n 's/^set(_kestrin_boost_version "\([0-9]*\.[0-9]*\)\..*")/\1/p' \
    "$build/KestrinTimeBoostConfig.cmake")
deb() { ls "$work/debs/${1}_${version}_"*.deb; }
runtime_deb=$(deb $runtime)
dev_deb=$(deb $dev)
doc_deb=$(ls "$work/debs/${doc}_${version}_all.deb")
ostrel_deb=$(deb $ostrel)
ostrel_dev_deb=$(deb $ostrel_dev)
debs=("$runtime_deb" "$dev_deb" "$doc_deb" "$ostrel_deb" "$ostrel_dev_deb")

scripts/check-lintian.sh "${debs[@]}"

depends=$(dpkg-deb -f "$dev_deb" Depends)
grep -qF "$runtime (= $version)" <<<"$depends" || fail "$dev does not depend on $runtime (= $version): $depends"
grep -qF "libboost$boost-dev" <<<"$depends" || fail "$dev does not depend on libboost$boost-dev: $depends"
! grep -qF "$ostrel_dev" <<<"$depends" || fail "$dev depends on the stand-in's $ostrel_dev: $depends"
[ "$(dpkg-deb -f "$dev_deb" Recommends)" = "$ostrel_dev" ] || fail "$dev does not recommend $ostrel_dev"
depends=$(dpkg-deb -f "$runtime_deb" Depends)
grep -qF "$ostrel (>= $version)" <<<"$depends" || fail "$runtime does not depend on $ostrel: $depends"
grep -q 'libstdc++6' <<<"$depends" || fail "$runtime has no library dependencies: $depends"
grep -qF "$ostrel (= $version)" <<<"$(dpkg-deb -f "$ostrel_dev_deb" Depends)" ||
    fail "$ostrel_dev does not depend on $ostrel (= $version)"
holder=$(sed -n 's/^Copyright //p' LICENSE)
[ -n "$holder" ] || fail "LICENSE names no copyright holder"
for deb in "${debs[@]}"; do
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
for pair in "$runtime_deb:libkestrin-time-boost" "$ostrel_deb:libkestrin-ostrel" \
    "$dev_deb:kestrin-time-boost" "$ostrel_dev_deb:kestrin-ostrel"; do
    deb=${pair%%:*} name=${pair##*:}
    package=$(dpkg-deb -f "$deb" Package)
    case $package in
        *-dev) file="pkgconfig/$name.pc" ;;
        *) file="$name.so.1" ;;
    esac
    grep -qE "\./usr/lib/$multiarch/$file( |\$)" <<<"$(dpkg-deb -c "$deb")" ||
        fail "$package lacks /usr/lib/$multiarch/$file"
done
# Each library package: ldconfig from a trigger, no maintainer scripts, a shlibs file, and a
# symbols file that matches the library exactly (dpkg-gensymbols -c4: no symbol lost or new).
for pair in "$runtime_deb:libkestrin-time-boost" "$ostrel_deb:libkestrin-ostrel"; do
    deb=${pair%%:*} name=${pair##*:}
    package=$(dpkg-deb -f "$deb" Package)
    control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
    grep -qx './triggers' <<<"$control" &&
        grep -qx 'activate-noawait ldconfig' <<<"$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers)" ||
        fail "$package has no ldconfig trigger"
    if grep -qxE '\./(preinst|postinst|prerm|postrm)' <<<"$control"; then
        fail "$package has maintainer scripts:"$'\n'"$control"
    fi
    grep -qx "$name $version_major $package (>= $version)" \
        <<<"$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs)" || fail "$package: wrong shlibs file"
    mkdir -p "$work/$package"
    dpkg-deb -x "$deb" "$work/$package/root"
    grep -v '^#' "cmake/debian/$package.symbols" >"$work/$package/symbols"
    (cd "$work/$package" && dpkg-gensymbols -c4 -q -p"$package" -v"$version" \
        -e"root/usr/lib/$multiarch/$name.so.$version" -Isymbols -O/dev/null) ||
        fail "$package: the library's symbols differ from cmake/debian/$package.symbols (above)"
done
contents=$(dpkg-deb -c "$doc_deb")
front=$(dpkg-deb --fsys-tarfile "$doc_deb" | tar -xO "./usr/share/doc/$doc/html/index.html") ||
    fail "$doc has no html/index.html"
grep -q 'class="title">Kestrin Time Boost' <<<"$front" || fail "$doc: the reference has no front page"
grep -q "examples/kestrin_example" <<<"$front" || fail "$doc: the front page lacks the package user's quick start"
grep -qF "Index: /usr/share/doc/$doc/html/index.html" \
    <<<"$(dpkg-deb --fsys-tarfile "$doc_deb" | tar -xO ./usr/share/doc-base/kestrin-time-boost)" ||
    fail "$doc: no doc-base entry for the reference"
for example in CMakeLists.txt example.cpp lifetimes.cpp idle_timeout.cpp; do
    grep -q "\./usr/share/doc/$doc/examples/$example\$" <<<"$contents" || fail "$doc lacks examples/$example"
done

# An application with its own interface package: everything but the stand-in's headers.
dpkg -i "$runtime_deb" "$ostrel_deb" "$dev_deb" "$doc_deb" >/dev/null
grep -q "libkestrin-time-boost.so.1 .*/lib/$multiarch/libkestrin-time-boost.so.1" <<<"$(ldconfig -p)" ||
    fail "the library is not in the linker cache: the ldconfig trigger did not run"
[ -f /usr/share/kestrin-time-boost/lsan.supp ] || fail "$dev did not install the LeakSanitizer suppressions"
[ ! -e /usr/include/Kestrin/Time/ITimer.hpp ] && [ ! -e /usr/include/Kestrin/NotNull.hpp ] ||
    fail "the interface headers are installed without $ostrel_dev"
mkdir -p "$work/interfaces"
cp -r ostrel/include ostrel/src "$work/interfaces/"
printf '\n#define APP_OWN_KESTRIN_TIME_INTERFACES 1\n' >>"$work/interfaces/include/Kestrin/Time/ITimer.hpp"
quiet cmake -S tests/own-interfaces -B "$work/own" -G Ninja -DINTERFACES_DIR="$work/interfaces"
quiet cmake --build "$work/own"
"$work/own/own-interfaces"

# With the stand-in's headers: the consumer project through CMake and pkg-config, and the
# examples as the documentation ships them.
dpkg -i "$ostrel_dev_deb" >/dev/null
quiet cmake -S tests/package -B "$work/consumer" -G Ninja
grep -q '^KestrinTimeBoost_DIR:PATH=/usr/' "$work/consumer/CMakeCache.txt" ||
    fail "the consumer did not find the package under /usr"
quiet cmake --build "$work/consumer"
"$work/consumer/consumer"
"$work/consumer/duration-only"
flags=$(pkg-config --cflags --libs kestrin-time-boost)
! grep -q '\.\.' <<<"$flags" || fail "pkg-config's flags for /usr are not normalised: $flags"
# shellcheck disable=SC2086 # word splitting of the flags is intended
c++ -std=c++17 tests/package/main.cpp -o "$work/consumer-pc" \
    -DEXPECTED_VERSION="\"$(pkg-config --modversion kestrin-time-boost)\"" $flags
"$work/consumer-pc"
quiet cmake -S /usr/share/doc/$doc/examples -B "$work/examples" -G Ninja
quiet cmake --build "$work/examples"
quiet "$work/examples/kestrin_example"

# shellcheck disable=SC2086 # one word per package
dpkg -r $packages >/dev/null
for package in $packages; do
    ! known $package || fail "$package is still known to dpkg after dpkg -r"
done
if grep -q 'libkestrin' <<<"$(ldconfig -p)"; then
    fail "the libraries stay in the linker cache after dpkg -r: the ldconfig trigger did not run"
fi
[ -z "$(leftovers)" ] || fail "left under /usr after dpkg -r:"$'\n'"$(leftovers)"
echo "check-deb: $(wc -w <<<"$packages") packages pass lintian, serve a consumer with its own" \
    "interfaces and, with $ostrel_dev, the consumer and the examples from /usr, and remove cleanly"
