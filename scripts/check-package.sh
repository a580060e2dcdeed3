#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Installs a build (shared or static) under a temporary prefix, which is not the system's, and
# uses it as an application would: the consumer project through the CMake package and through
# pkg-config, linked with --as-needed and run with no LD_LIBRARY_PATH, and the installed
# examples built on their own. Also checks what the package promises: copyright and changelog
# files, the reference with its doc-base entry and the LeakSanitizer suppressions are installed,
# shared libraries find each other through an $ORIGIN run path, the pkg-config file follows the
# prefix, and both the CMake package and the public headers (for pkg-config) refuse a Boost
# other than the one the library was built with.
# Usage: scripts/check-package.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-package.sh <build-dir>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A space in the prefix, which pkg-config escapes in the flags it prints.
prefix="$work/opt/kestrin time boost"
unset LD_LIBRARY_PATH
fail() { echo "check-package: $*" >&2; exit 1; }
# Runs a command quietly; shows its output only when it fails.
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "failed: $*"; }; }

quiet cmake --install "$build" --prefix "$prefix"
libdir=$(dirname "$(find "$prefix" -name 'libkestrin-time-boost.*' | head -n 1)")
[ -d "$libdir" ] || fail "no libkestrin-time-boost installed"

docs="libkestrin-time-boost1 libkestrin-time-boost-dev libkestrin-time-boost-doc libkestrin-ostrel1
    libkestrin-ostrel-dev"
docdir="$prefix/share/doc/libkestrin-time-boost-doc"
if [ -d "$build/docs/html" ]; then
    [ -f "$docdir/html/index.html" ] || fail "the HTML reference is not installed"
    grep -qF "$docdir/html/index.html" "$prefix/share/doc-base/kestrin-time-boost" ||
        fail "the doc-base entry does not name the installed reference"
fi
holder=$(sed -n 's/^Copyright //p' LICENSE)
for doc in $docs; do
    grep -qxF "Copyright: $holder" "$prefix/share/doc/$doc/copyright" || fail "no copyright file for $doc"
    [ -f "$prefix/share/doc/$doc/changelog.gz" ] || fail "no changelog.gz for $doc"
done
[ -f "$prefix/share/kestrin-time-boost/lsan.supp" ] || fail "the LeakSanitizer suppressions are not installed"

if grep -q '^BUILD_SHARED_LIBS:BOOL=OFF' "$build/CMakeCache.txt"; then
    kind=static
    [ -f "$libdir/libkestrin-time-boost.a" ] && [ -f "$libdir/libkestrin-ostrel.a" ] ||
        fail "static build installed no static libraries"
    if ls "$libdir"/libkestrin-*.so* >/dev/null 2>&1; then fail "static build installed shared libraries"; fi
else
    kind=shared
    for name in time-boost ostrel; do
        lib=$(find "$libdir" -name "libkestrin-$name.so.*.*" | head -n 1)
        grep -q "SONAME.*libkestrin-$name.so.1" <<<"$(readelf -d "$lib")" || fail "bad SONAME: $lib"
        grep -qE 'R(UN)?PATH.*\[\$ORIGIN\]' <<<"$(readelf -d "$lib")" || fail "no \$ORIGIN run path: $lib"
    done
fi

# The CMake package, as an application finds it. --as-needed is the default of some
# distributions: it drops libkestrin-ostrel from the program, which must then be found through
# libkestrin-time-boost's own run path.
quiet cmake -S tests/package -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCONSUMER_FINDS_BOOST_FIRST=ON -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed
quiet cmake --build "$work/consumer"
"$work/consumer/consumer"
if [ $kind = shared ] && grep -q 'NEEDED.*libkestrin-ostrel' <<<"$(readelf -d "$work/consumer/duration-only")"; then
    echo "check-package: note: the linker kept libkestrin-ostrel in duration-only"
fi
"$work/consumer/duration-only"

# The examples as the documentation ships them, built on their own against the install.
quiet cmake -S "$docdir/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/examples"
quiet "$work/examples/kestrin_example"

# pkg-config, with the prefix taken from the file's own place, not from the build. Its output
# escapes the prefix's space, which the shell reads back only through eval (README).
export PKG_CONFIG_PATH="$libdir/pkgconfig"
eval "pc_prefix=$(pkg-config --variable=prefix kestrin-time-boost)"
pc_prefix=$(realpath -m "$pc_prefix")
[ "$pc_prefix" = "$(realpath "$prefix")" ] || fail "pkg-config prefix is $pc_prefix, not $prefix"
version=$(pkg-config --modversion kestrin-time-boost)
eval "c++ -std=c++17 tests/package/main.cpp -o \"\$work/consumer-pc\" -DEXPECTED_VERSION='\"$version\"'" \
    "$(pkg-config --cflags kestrin-time-boost) -Wl,--as-needed" \
    "-Wl,-rpath,$(pkg-config --variable=libdir kestrin-time-boost)" \
    "$(pkg-config --libs kestrin-time-boost)"
"$work/consumer-pc"

# A program compiled with another Boost than the library's, which pkg-config cannot see: the
# public headers refuse it, naming both versions.
mkdir -p "$work/fake-boost-include/boost"
printf '#define BOOST_VERSION 108100\n#define BOOST_LIB_VERSION "1_81"\n' \
    >"$work/fake-boost-include/boost/version.hpp"
echo '#include <Kestrin/Time/Boost/Factory.hpp>' >"$work/other-boost.cpp"
if eval "c++ -std=c++17 -fsyntax-only -I\"\$work/fake-boost-include\" \"\$work/other-boost.cpp\"" \
    "$(pkg-config --cflags kestrin-time-boost)" 2>"$work/other-boost.log"; then
    fail "a program compiled with Boost 1.81 passed the library's headers"
fi
grep -q "built with Boost [0-9.]*, but this program is compiled with Boost 1_81" "$work/other-boost.log" ||
    { cat "$work/other-boost.log"; fail "no clear message for a program compiled with another Boost"; }

# A Boost other than the library's: a stub package claiming 1.81.0, which "1.74 or newer"
# would accept. Configure must stop with the package's message when the consumer uses the stub
# or the stub is the only Boost; with the right Boost also in sight, the package takes that one.
boost_version=$(sed -n 's/^set(_kestrin_boost_version "\(.*\)")/\1/p' \
    "$(find "$prefix" -name KestrinTimeBoostConfig.cmake)")
[ -n "$boost_version" ] || fail "the installed package does not name the Boost it was built with"
fake="$work/fake-boost/lib/cmake/Boost-1.81.0"
mkdir -p "$fake"
cat >"$fake/BoostConfigVersion.cmake" <<'CMAKE'
set(PACKAGE_VERSION 1.81.0)
if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
    set(PACKAGE_VERSION_COMPATIBLE TRUE)
    if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
        set(PACKAGE_VERSION_EXACT TRUE)
    endif()
endif()
CMAKE
cat >"$fake/BoostConfig.cmake" <<'CMAKE'
if(NOT TARGET Boost::headers)
    add_library(Boost::headers INTERFACE IMPORTED)
endif()
CMAKE
fake_configure() {  # <name> <cmake options...>; succeeds when configure succeeds
    local name=$1
    shift
    cmake -S tests/package -B "$work/consumer-$name" -G Ninja "$@" >"$work/$name.log" 2>&1
}
expect_refused() {
    # CMake wraps the message; join its lines before matching.
    grep -q "built with Boost $boost_version and needs exactly that version" \
        <<<"$(tr -s ' \n' '  ' <"$work/$1.log")" ||
        { cat "$work/$1.log"; fail "$1: no clear message for a Boost mismatch"; }
}
# The consumer found Boost 1.81.0 itself, before the package.
if fake_configure fake-first -DCMAKE_PREFIX_PATH="$work/fake-boost;$prefix" -DBoost_DIR="$fake" \
    -DCONSUMER_FINDS_BOOST_FIRST=ON; then
    fail "a consumer using Boost 1.81.0 configured against a library built with Boost $boost_version"
fi
expect_refused fake-first
# Boost 1.81.0 is the only Boost in sight.
if fake_configure fake-only -DCMAKE_PREFIX_PATH="$work/fake-boost;$prefix" -DBoost_DIR="$fake" \
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF \
    -DCMAKE_MAKE_PROGRAM="$(command -v ninja)" -DCMAKE_CXX_COMPILER="$(command -v c++)"; then
    fail "the package accepted Boost 1.81.0, the only one found, when built with $boost_version"
fi
expect_refused fake-only
# Both in sight, the wrong one first: the package passes it over for its own version.
fake_configure fake-skipped -DCMAKE_PREFIX_PATH="$work/fake-boost;$prefix" -DBoost_DIR="$fake" ||
    { cat "$work/fake-skipped.log"; fail "the package did not find Boost $boost_version"; }
if grep -q "^Boost_DIR:PATH=$fake\$" "$work/consumer-fake-skipped/CMakeCache.txt"; then
    fail "the package settled for Boost 1.81.0"
fi
echo "check-package: $kind package and consumer projects (CMake, pkg-config) work from $prefix;" \
    "Boost 1.81.0 refused (built with $boost_version)"
