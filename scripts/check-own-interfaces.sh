#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# The library beside an application's own Kestrin::Time interface library, installed:
# - an install of a shared build without the stand-in's headers and CMake package (components
#   runtime, development, ostrel_runtime): a consumer with its own copies of the interface
#   headers and sources, built as its own library and named Kestrin::Ostrel, builds and runs
#   against it (tests/own-interfaces), and so does the interface check that its build runs;
#   with copies that differ from the library's (an extra IClock virtual, and three more) the
#   check fails that build and names the interface; without that target the package refuses
#   with a message;
# - the library built with KESTRIN_BUILD_OSTREL=OFF against the stand-in installed as a package
#   of its own (KestrinOstrel), and installed with KESTRIN_INSTALL: it installs no interfaces of
#   its own, and the consumer project finds them through the package.
# Usage: scripts/check-own-interfaces.sh <shared build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-own-interfaces.sh <shared build-dir>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
fail() { echo "check-own-interfaces: $*" >&2; exit 1; }
# Runs a command quietly; shows its output only when it fails.
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "failed: $*"; }; }
! grep -q '^BUILD_SHARED_LIBS:BOOL=OFF' "$build/CMakeCache.txt" || fail "$build is a static build"

# The install an application with its own interface package makes.
prefix="$work/prefix"
for component in runtime development ostrel_runtime; do
    quiet cmake --install "$build" --prefix "$prefix" --component $component
done
[ -z "$(find "$prefix" -path '*/Kestrin/Time/ITimer.hpp' -o -path '*/Kestrin/NotNull.hpp' -o -name 'KestrinOstrel*')" ] ||
    fail "the install without ostrel_development holds interface headers or the KestrinOstrel package"

# The application's own copies of the interfaces, marked so that the program sees which it got.
mkdir -p "$work/interfaces"
cp -r ostrel/include ostrel/src "$work/interfaces/"
printf '\n#define APP_OWN_KESTRIN_TIME_INTERFACES 1\n' >>"$work/interfaces/include/Kestrin/Time/ITimer.hpp"
quiet cmake -S tests/own-interfaces -B "$work/own" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DINTERFACES_DIR="$work/interfaces"
quiet cmake --build "$work/own"
grep -q 'NEEDED.*libapp_time' <<<"$(readelf -d "$work/own/own-interfaces")" ||
    fail "the consumer does not link its own interface library"
"$work/own/own-interfaces"
grep -q 'interface headers match the library' "$work/log" || fail "the interface check did not run"

# Copies that differ from the library's interfaces, each in one way: the build fails, naming the
# interface. An extra virtual function ahead of IClock::Now, which the library's deadline timer
# would call in place of Now; Cancel and CancelAll swapped; an extra virtual function at the head
# of TimerFactory, through which the library's factory would run another function; the values
# of FinishReason swapped.
mismatches=(
    'Kestrin::Time::IClock|IClock.hpp|s/^(    virtual time_point Now\(\) = 0;)$/    virtual int Resolution() { return 1; }\n$1/m'
    'Kestrin::Time::ITimer|ITimer.hpp|s/(virtual void Cancel\(TimerId\* id\) = 0;)(.*?)(virtual void CancelAll\(\) = 0;)/$3$2$1/s'
    'Kestrin::Time::TimerFactory|TimerFactory.hpp|s/^(    virtual ~TimerFactory\(\);)$/    virtual void Reserved() {}\n$1/m'
    'Kestrin::Time::ITimer::FinishReason|ITimer.hpp|s/Expired = 0, /Expired = 1, /; s/Cancelled = 1 /Cancelled = 0 /'
)
for mismatch in "${mismatches[@]}"; do
    IFS='|' read -r interface header change <<<"$mismatch"
    rm -rf "$work/mismatched" "$work/mismatch"
    cp -r "$work/interfaces" "$work/mismatched"
    perl -0pi -e "$change" "$work/mismatched/include/Kestrin/Time/$header"
    ! cmp -s "$work/interfaces/include/Kestrin/Time/$header" "$work/mismatched/include/Kestrin/Time/$header" ||
        fail "$header did not change for the $interface case"
    quiet cmake -S tests/own-interfaces -B "$work/mismatch" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DINTERFACES_DIR="$work/mismatched"
    if cmake --build "$work/mismatch" >"$work/mismatch.log" 2>&1; then
        fail "the interface check passed headers with a mismatch in $interface"
    fi
    # The runner's verdict, or for FinishReason the compiler's.
    grep -qE "(while it drove|static assertion failed: ) ?$interface[.:]" <<<"$(tr -s ' \n' '  ' <"$work/mismatch.log")" ||
        { cat "$work/mismatch.log"; fail "the interface check did not name $interface"; }
done

# Without a Kestrin::Ostrel of its own, and no stand-in package in sight, the package says why.
if cmake -S tests/own-interfaces -B "$work/none" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DDEFINE_OWN_INTERFACES=OFF >"$work/none.log" 2>&1; then
    fail "the package was found without any Kestrin::Ostrel"
fi
grep -q 'needs the Kestrin::Time interfaces' <<<"$(tr -s ' \n' '  ' <"$work/none.log")" ||
    { cat "$work/none.log"; fail "no clear message for missing interfaces"; }

# KESTRIN_BUILD_OSTREL=OFF with KESTRIN_INSTALL, against the stand-in's own package.
interfaces="$work/interfaces-prefix"
for component in ostrel_runtime ostrel_development; do
    quiet cmake --install "$build" --prefix "$interfaces" --component $component
done
quiet cmake -S . -B "$work/library" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTRIN_BUILD_OSTREL=OFF -DKESTRIN_INSTALL=ON -DCMAKE_PREFIX_PATH="$interfaces" \
    -DBUILD_TESTING=OFF -DKESTRIN_BUILD_EXAMPLES=OFF -DKESTRIN_BUILD_DOCS=OFF
quiet cmake --build "$work/library"
quiet cmake --install "$work/library" --prefix "$work/library-prefix"
[ -z "$(find "$work/library-prefix" -name 'libkestrin-ostrel*' -o -path '*/Kestrin/Time/ITimer.hpp')" ] ||
    fail "a build with KESTRIN_BUILD_OSTREL=OFF installed interfaces of its own"
version=$(sed -n 's/^    VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
quiet cmake -S tests/package -B "$work/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/library-prefix;$interfaces"
quiet cmake --build "$work/consumer"
"$work/consumer/consumer"
grep -q "^KestrinOstrel_DIR:PATH=$interfaces/" "$work/consumer/CMakeCache.txt" ||
    fail "the consumer did not find the interfaces through the KestrinOstrel package"
echo "check-own-interfaces: a consumer with its own Kestrin::Ostrel works against an install" \
    "without the stand-in's headers, and its interface check passes, failing on ${#mismatches[@]}" \
    "mismatched copies; KESTRIN_BUILD_OSTREL=OFF installs against KestrinOstrel $version"
