#!/usr/bin/env bash
# Builds the `docs` target (Doxygen, warnings as errors) of a configured build, then shows that
# the same configuration fails on a public class with an undocumented member.
# Usage: scripts/check-docs.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-docs.sh <build-dir>}
fail() { echo "check-docs: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target docs
html="$build/docs/html"
for page in index.html classKestrin_1_1Time_1_1Boost_1_1DurationTimer.html \
    classKestrin_1_1Time_1_1Boost_1_1DeadlineTimer.html Version_8hpp.html; do
    [ -f "$html/$page" ] || fail "no $page in $html"
done

mkdir -p "$work/include/Kestrin/Time/Boost"
cat >"$work/include/Kestrin/Time/Boost/Undocumented.hpp" <<'CPP'
#pragma once
namespace Kestrin::Time::Boost {
/// A documented class with an undocumented function.
class Undocumented {
public:
    void Function();
};
}  // namespace Kestrin::Time::Boost
CPP
config=$(find "$build/docs" -maxdepth 1 -name 'Doxyfile*' ! -name '*.in' | head -n 1)
[ -f "$config" ] || fail "no Doxygen configuration in $build/docs"
if { cat "$config"; echo "INPUT += $work/include"; echo "OUTPUT_DIRECTORY = $work/out"; } |
    doxygen - >"$work/doxygen.log" 2>&1; then
    fail "an undocumented public function did not fail the docs build"
fi
grep -q 'Function.*not documented' "$work/doxygen.log" || { cat "$work/doxygen.log"; fail "unexpected Doxygen failure"; }
echo "check-docs: reference built in $html; an undocumented function fails it"
