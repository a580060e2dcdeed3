#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Runs lintian on Debian packages with --pedantic and fails on any tag it shows: error, warning,
# informational or pedantic. A tag that cannot be mended is overridden in the package that
# carries it (cmake/debian/<package>.lintian-overrides), and every override must have a comment
# above it that says why.
# Usage: scripts/check-lintian.sh <package.deb>...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check-lintian.sh <package.deb>..." >&2; exit 2; }
fail() { echo "check-lintian: $*" >&2; exit 1; }

for deb in "$@"; do
    package=$(dpkg-deb -f "$deb" Package)
    overrides=$(dpkg-deb --fsys-tarfile "$deb" |
        tar -xO "./usr/share/lintian/overrides/$package" 2>/dev/null || true)
    # An override line is fine after a comment or after another override of the same comment.
    uncommented=$(awk '/^#/ { said = 1; next } /^[[:space:]]*$/ { said = 0; next }
        !said { print }' <<<"$overrides")
    [ -z "$uncommented" ] || fail "$package overrides without a comment:"$'\n'"$uncommented"
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
lintian --info --pedantic --fail-on error,warning,info,pedantic --tag-display-limit 0 "$@" \
    >"$log" 2>&1 || status=$?
# lintian says that it runs as root, as CI does; that line is no finding.
grep -v 'running with root privileges is not recommended' "$log" || true
[ "$status" -eq 0 ] || fail "lintian reports the tags above in: $*"
echo "check-lintian: no lintian tag, pedantic ones included, in $# packages"
