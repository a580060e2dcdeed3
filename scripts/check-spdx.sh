#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Checks that every source file in git begins with the licence and copyright lines
#     SPDX-License-Identifier: BSL-1.0
#     Copyright <year> Kestrin Time Boost
# in its comment syntax (after a #! line): C++ sources and headers, CMake files, the .in
# templates, shell scripts, suppression files, the Debian symbols files and lintian overrides,
# and the clang-format and clang-tidy settings. Markdown, LICENSE itself, the copyright and
# doc-base templates (Debian's formats have no comments) and JSON (no comments either) are left
# out.
# With --add, gives each file that lacks them these lines first, dated this year; then check.
# Usage: scripts/check-spdx.sh [--add]
set -euo pipefail
cd "$(dirname "$0")/.."
holder="Kestrin Time Boost"
licence="SPDX-License-Identifier: BSL-1.0"

covered() {
    git ls-files -- '*.cpp' '*.hpp' '*.hpp.in' 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' \
        '*.cmake.in' '*.pc.in' '*.sh' '.ci/run' '*.supp' '*.symbols' '*.lintian-overrides' \
        '.clang-format' '.clang-tidy' |
        grep -vx 'cmake/copyright.in' || true
}
comment_of() {
    case $1 in
        *.cpp | *.hpp | *.hpp.in) echo '//' ;;
        *) echo '#' ;;
    esac
}
# True when the file's first lines, after a #! line, are the licence and copyright lines.
has_header() {
    local file=$1 mark
    mark=$(comment_of "$file")
    awk -v licence="$mark $licence" -v holder="$holder" -v mark="$mark" '
        NR == 1 && /^#!/ { offset = 1; next }
        NR == 1 + offset { ok = ($0 == licence) }
        NR == 2 + offset {
            prefix = mark " Copyright "
            rest = substr($0, length(prefix) + 1)
            ok = ok && index($0, prefix) == 1 && rest ~ ("^[0-9][0-9][0-9][0-9]([-, ]+[0-9][0-9][0-9][0-9])* " holder "$")
            exit
        }
        END { exit ok ? 0 : 1 }' "$file"
}
# Inserts the two lines, then a bare comment line when a comment follows, else an empty line.
add_header() {
    local file=$1 mark year
    mark=$(comment_of "$file")
    year=$(date +%Y)
    awk -v first="$mark $licence" -v second="$mark Copyright $year $holder" -v mark="$mark" '
        function header(next_line) {
            print first
            print second
            print (index(next_line, mark) == 1 ? mark : "")
        }
        NR == 1 && /^#!/ { print; shebang = 1; next }
        !done { header($0); done = 1 }
        { print }
        END { if (!done) { print first; print second } }' "$file" >"$file.spdx"
    cat "$file.spdx" >"$file"  # keeps the file's mode
    rm "$file.spdx"
}

if [ "${1:-}" = "--add" ]; then
    while read -r file; do
        has_header "$file" || { add_header "$file"; echo "check-spdx: added to $file"; }
    done < <(covered)
fi

missing=()
count=0
while read -r file; do
    count=$((count + 1))
    has_header "$file" || missing+=("$file")
done < <(covered)
if [ ${#missing[@]} -gt 0 ]; then
    echo "check-spdx: these files lack the lines '$licence' and 'Copyright <year> $holder'" \
        "at the top (scripts/check-spdx.sh --add gives them):" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi
echo "check-spdx: all $count source files carry the licence and copyright lines"
