#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Builds the `docs` target (Doxygen, warnings as errors) of a configured build and checks the
# reference: its front page is the README, opening with the quick start of a package user, and
# each page of docs/ is a page of it; every heading has its anchor, and every link between the
# pages leads to a page and an anchor that exist; TimerId has a page; every public class has a
# summary in the class list; no class page lists a member twice, as its own and as its base's.
# Then shows that the same configuration fails on a public class with an undocumented member.
# Usage: scripts/check-docs.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-docs.sh <build-dir>}
fail() { echo "check-docs: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target docs
html="$build/docs/html"
pages=$(for page in docs/*.md; do basename "$page" .md; done | grep -vx 'installed-quick-start')
for page in index.html annotated.html classKestrin_1_1Time_1_1Boost_1_1DurationTimer.html \
    classKestrin_1_1Time_1_1Boost_1_1DeadlineTimer.html structKestrin_1_1Time_1_1TimerId.html \
    Version_8hpp.html $(sed 's/$/.html/' <<<"$pages"); do
    [ -f "$html/$page" ] || fail "no $page in $html"
done

# The front page: the README's title and the quick start of a package user, who has no scripts/.
grep -q 'class="title">Kestrin Time Boost' "$html/index.html" || fail "index.html is not the README"
grep -q 'examples/kestrin_example' "$html/index.html" || fail "index.html lacks the package user's quick start"
! grep -q 'scripts/example.sh' "$html/index.html" || fail "index.html tells a package user to run scripts/"

# An anchor named as on GitHub for each heading (prefixed with the page's name but on the front
# page), and for every link between the pages a page and an anchor that exist.
anchors() {  # <markdown file>: the GitHub anchors of its headings below the title
    awk '/^```/ { fenced = !fenced; next } !fenced && /^##+ / { sub(/^##+ /, ""); print }' "$1" |
        tr '[:upper:]' '[:lower:]' | tr -cd 'a-z0-9 _\n-' | tr ' ' '-'
}
while read -r anchor; do
    grep -q "id=\"$anchor\"" "$html/index.html" || fail "index.html lacks the README's heading #$anchor"
done < <(anchors README.md)
for page in $pages; do
    while read -r anchor; do
        grep -q "id=\"$page-$anchor\"" "$html/$page.html" || fail "$page.html lacks its heading #$page-$anchor"
    done < <(anchors "docs/$page.md")
done
links=0
for page in index $pages; do
    for link in $(grep -o 'href="[a-z_]*\.html\(#[^"]*\)\?"' "$html/$page.html" | sed 's/^href="//; s/"$//' | sort -u); do
        target=${link%%#*}
        [ -f "$html/$target" ] || fail "$page.html links to $target, which does not exist"
        if [ "$link" != "$target" ]; then
            grep -q "id=\"${link#*#}\"" "$html/$target" || fail "$page.html links to $link, which $target lacks"
        fi
        links=$((links + 1))
    done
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
echo "check-docs: reference built in $html: the README as its front page and $(wc -w <<<"$pages")" \
    "pages, $links links that resolve, a summary for each of $classes classes, no member listed" \
    "twice; an undocumented function fails it"
