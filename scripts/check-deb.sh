#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Makes the Debian packages of a shared build with `cpack -G DEB` and checks them: lintian
# (scripts/check-lintian.sh), dependencies and the virtual package of the interface headers, the
# multiarch library directory, the ldconfig trigger in place of maintainer scripts, the symbols
# files against the libraries, copyright and changelog files, the reference with its doc-base
# entry and the examples. Then installs them with the apt-get lines of docs/packaging.md, both
# ways, and in each builds and runs a consumer against /usr with no prefix hints:
# 1. all five, with the stand-in's headers: the consumer project (CMake package and pkg-config),
#    the interface check and the shipped examples;
# 2. an interface package of the application's own (built here from
#    tests/own-interfaces/package, providing kestrin-time-interfaces-dev) in place of the
#    stand-in's -dev, libkestrin-time-boost-dev staying: tests/own-interfaces, whose build runs
#    the interface check;
# 3. after removing all, the application's package and the three it needs, never the stand-in's
#    headers: tests/own-interfaces;
# 4. the stand-in's -dev alone in place of the application's: the consumer project again.
# Removes them and checks that nothing of the library is left under /usr. Needs root; installs
# into this machine's /usr for a few seconds, and removes the packages again on any exit.
# Usage: scripts/check-deb.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: check-deb.sh <build-dir>}")
runtime=libkestrin-time-boost1
dev=libkestrin-time-boost-dev
doc=libkestrin-time-boost-doc
ostrel=libkestrin-ostrel1
ostrel_dev=libkestrin-ostrel-dev
own=app-time-interfaces-dev  # the application's own interface package, made here
virtual=kestrin-time-interfaces-dev
packages="$doc $dev $ostrel_dev $own $runtime $ostrel"  # in the order dpkg removes them
fail() { echo "check-deb: $*" >&2; exit 1; }
# Runs a command quietly; shows its output only when it fails.
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "failed: $*"; }; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
known() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv "not-installed"; }
leftovers() { find /usr -xdev \( -ipath '*kestrin*' -o -name 'libapp-time.so*' \) -print; }
# Installs local packages as docs/packaging.md says.
apt_install() { quiet env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"; }
owner() { dpkg-query -S "$1" 2>/dev/null | sed 's/:.*//'; }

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
# The interface headers: the stand-in's or any package that provides the virtual.
grep -qF ", $ostrel_dev (= $version) | $virtual" <<<"$depends" ||
    fail "$dev does not depend on $ostrel_dev (= $version) | $virtual: $depends"
[ -z "$(dpkg-deb -f "$dev_deb" Recommends)" ] || fail "$dev recommends: $(dpkg-deb -f "$dev_deb" Recommends)"
for relation in Provides Conflicts Replaces; do
    [ "$(dpkg-deb -f "$ostrel_dev_deb" $relation)" = "$virtual" ] ||
        fail "$ostrel_dev: $relation is not $virtual: $(dpkg-deb -f "$ostrel_dev_deb" $relation)"
done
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

# The application's own interface package: its copies of the interface headers and sources,
# marked so that a program sees which headers it got, with a KestrinOstrel CMake package.
mkdir -p "$work/interfaces"
cp -r ostrel/include ostrel/src "$work/interfaces/"
printf '\n#define APP_OWN_KESTRIN_TIME_INTERFACES 1\n' >>"$work/interfaces/include/Kestrin/Time/ITimer.hpp"
quiet cmake -S tests/own-interfaces/package -B "$work/own-package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DINTERFACES_DIR="$work/interfaces" -DCMAKE_INSTALL_LIBDIR="lib/$multiarch"
quiet cmake --build "$work/own-package"
(cd "$work/own-package" && quiet cpack -G DEB)
own_deb=$(ls "$work/own-package/${own}_"*.deb)
[ "$(dpkg-deb -f "$own_deb" Provides)" = "$virtual" ] || fail "$own does not provide $virtual"

# A consumer with the application's interfaces from /usr: tests/own-interfaces, whose build runs
# the interface check, finds them as the package KestrinOstrel.
own_consumer() {
    rm -rf "$work/own"
    quiet cmake -S tests/own-interfaces -B "$work/own" -G Ninja -DDEFINE_OWN_INTERFACES=OFF
    grep -q "^KestrinOstrel_DIR:PATH=/usr/lib/$multiarch/cmake/KestrinOstrel" "$work/own/CMakeCache.txt" ||
        fail "the consumer did not find the application's interfaces under /usr"
    quiet cmake --build "$work/own"
    grep -q 'NEEDED.*libapp-time' <<<"$(readelf -d "$work/own/own-interfaces")" ||
        fail "the consumer does not link the application's interface library"
    "$work/own/own-interfaces"
}
headers_of() {
    for header in /usr/include/Kestrin/NotNull.hpp /usr/include/Kestrin/Time/ITimer.hpp; do
        [ "$(owner $header)" = "$1" ] || fail "$header belongs to '$(owner $header)', not $1"
    done
    installed $dev || fail "$dev is not installed beside $1"
}

# The consumer project through CMake and pkg-config, the interface check on its own, and the
# examples as the documentation ships them, with the stand-in's headers.
stand_in_consumer() {
    rm -rf "$work/consumer" "$work/check" "$work/examples"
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
    mkdir -p "$work/check"
    printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(InterfaceCheck LANGUAGES CXX)' \
        'find_package(KestrinTimeBoost CONFIG REQUIRED)' 'kestrin_time_boost_check_interfaces()' \
        >"$work/check/CMakeLists.txt"
    quiet cmake -S "$work/check" -B "$work/check/build" -G Ninja
    quiet cmake --build "$work/check/build"
    grep -q 'interface headers match' "$work/log" || fail "the interface check did not run"
    if installed $doc; then
        quiet cmake -S /usr/share/doc/$doc/examples -B "$work/examples" -G Ninja
        quiet cmake --build "$work/examples"
        quiet "$work/examples/kestrin_example"
    fi
}

# 1. With the stand-in's headers: all five packages, as docs/packaging.md names them.
apt_install "${debs[@]}"
grep -q "libkestrin-time-boost.so.1 .*/lib/$multiarch/libkestrin-time-boost.so.1" <<<"$(ldconfig -p)" ||
    fail "the library is not in the linker cache: the ldconfig trigger did not run"
[ -f /usr/share/kestrin-time-boost/lsan.supp ] || fail "$dev did not install the LeakSanitizer suppressions"
headers_of $ostrel_dev
stand_in_consumer
# 2. The application's package alone, in place of the stand-in's; -dev stays.
apt_install "$own_deb"
! installed $ostrel_dev || fail "$ostrel_dev is still installed beside $own"
headers_of $own
own_consumer
# shellcheck disable=SC2046 # one word per package
dpkg -r $(for package in $packages; do if installed $package; then echo $package; fi; done) >/dev/null
dpkg -P $own >/dev/null

# 3. With the application's own interface package from the start: the four files that
# docs/packaging.md names, never the stand-in's headers.
apt_install "$own_deb" "$runtime_deb" "$ostrel_deb" "$dev_deb"
! known $ostrel_dev || fail "$ostrel_dev came along with the application's own interface package"
headers_of $own
own_consumer
# 4. The stand-in's headers alone, in place of the application's; -dev stays.
apt_install "$ostrel_dev_deb"
! installed $own || fail "$own is still installed beside $ostrel_dev"
headers_of $ostrel_dev
stand_in_consumer

# shellcheck disable=SC2046 # one word per package
dpkg -r $(for package in $packages; do if installed $package; then echo $package; fi; done) >/dev/null
# The application's package has CPack's ldconfig scripts, and with them a state until purged.
dpkg -P $own >/dev/null
for package in $packages; do
    ! known $package || fail "$package is still known to dpkg after dpkg -r"
done
if grep -q 'libkestrin' <<<"$(ldconfig -p)"; then
    fail "the libraries stay in the linker cache after dpkg -r: the ldconfig trigger did not run"
fi
[ -z "$(leftovers)" ] || fail "left under /usr after dpkg -r:"$'\n'"$(leftovers)"
echo "check-deb: ${#debs[@]} packages pass lintian; with $own or $ostrel_dev (each" \
    "in place of the other, through $virtual) a consumer builds and runs from /usr; removed cleanly"
