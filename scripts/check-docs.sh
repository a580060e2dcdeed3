#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Builds the `docs` target (Doxygen, warnings as errors) of a configured build and checks the
# reference: its front page is the README, whose links within the page lead to its headings;
# every public class has a summary in the class list; no class page lists a member twice, as
# its own and as its base's. Then shows that the same configuration fails on a public class
# with an undocumented member.
# Usage: scripts/check-docs.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-docs.sh <build-dir>}
fail() { echo "check-docs: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target docs
html="$build/docs/html"
for page in index.html annotated.html classKestrin_1_1Time_1_1Boost_1_1DurationTimer.html \
    classKestrin_1_1Time_1_1Boost_1_1DeadlineTimer.html Version_8hpp.html; do
    [ -f "$html/$page" ] || fail "no $page in $html"
done

# The front page: the README's title, an anchor named as on GitHub for each of its headings, and
# an anchor for every link within the page.
grep -q 'class="title">Kestrin Time Boost' "$html/index.html" || fail "index.html is not the README"
while read -r anchor; do
    grep -q "id=\"$anchor\"" "$html/index.html" || fail "index.html lacks the README's heading #$anchor"
done < <(sed -n 's/^###* //p' README.md | tr '[:upper:]' '[:lower:]' | tr -cd 'a-z0-9 _\n-' | tr ' ' '-')
for anchor in $(grep -o 'href="index\.html#[^"]*"' "$html/index.html" | sed 's/.*#//; s/"$//' | sort -u); do
    grep -q "id=\"$anchor\"" "$html/index.html" || fail "index.html links to #$anchor, which it lacks"
done

# The class list: one row per class, its summary in the "desc" cell.
unsummarised=$(grep -o '<tr id="row_[^>]*>.*</tr>' "$html/annotated.html" |
    grep 'class="icon">C<' | grep '<td class="desc"></td>' |
    sed 's/.*class="el" href="[^"]*"[^>]*>\([^<]*\)<.*/\1/' || true)
[ -z "$unsummarised" ] || fail "classes without a summary:"$'\n'"$unsummarised"
classes=$(grep -c 'class="icon">C<' "$html/annotated.html")
[ "$classes" -ge 14 ] || fail "only $classes classes in the class list"

# A member listed as the class's own and again as inherited, under the same name.
for page in "$html"/class*.html; do
    case $page in *-members.html) continue ;; esac
    own=$(basename "$page")
    twice=$({ grep -o 'class="memItemRight" valign="bottom"><a class="el" href="[^"#]*#[^"]*">[^<]*' "$page" || true; } |
        sed 's/.*href="\([^"#]*\)#[^"]*">\(.*\)/\1 \2/' | sort -u |
        awk -v own="$own" '{ where[$2] = where[$2] " " ($1 == own ? "own" : "inherited") }
            END { for (name in where) if (where[name] ~ /own/ && where[name] ~ /inherited/) print name }')
    [ -z "$twice" ] || fail "$own lists as its own and as inherited: $twice"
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
echo "check-docs: reference built in $html: the README as its front page, a summary for each of" \
    "$classes classes, no member listed twice; an undocumented function fails it"
