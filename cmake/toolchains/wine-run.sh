#!/bin/sh
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Runs a cross-built Windows program under Wine: the emulator of the mingw-w64 toolchain file,
# for ctest and for GoogleTest's test discovery alike. The compiler's runtime DLLs (libstdc++,
# libgcc, winpthreads) are found through WINEPATH; the build puts its own DLLs beside the
# programs. The Wine prefix is KESTRIN_WINEPREFIX, or WINEPREFIX, or one under ~/.cache. Of
# Wine's own diagnostics only its errors show (a crash, a DLL that does not load), unless WINEDEBUG
# says otherwise; a program that fails gets a line with its status and how long it ran, so that
# a failure of Wine's own, before the program's first output, can be told from the program's.
set -eu
triplet=x86_64-w64-mingw32
runtime=$(dirname "$("$triplet-g++-posix" -print-file-name=libstdc++-6.dll)")
threads=$(dirname "$("$triplet-g++-posix" -print-file-name=libwinpthread-1.dll)")
WINEPATH="$runtime;$threads${WINEPATH:+;$WINEPATH}"
WINEPREFIX=${KESTRIN_WINEPREFIX:-${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrin-wine}}
WINEDEBUG=${WINEDEBUG:-fixme-all}
export WINEPATH WINEPREFIX WINEDEBUG
# Debian's Wine has no preloader to reserve the addresses that Wine maps at fixed places before
# the program runs; with the kernel's address randomisation, another mapping sometimes lands on
# one first, and Wine ends at start-up, before the program's first instruction ("failed to map
# the shared user data: c0000018"; once in some 17,000 starts here). Without randomisation the
# layout is the same at every start. A sandbox may refuse the personality change; Wine then runs
# as it is.
norandom=
if setarch "$(uname -m)" -R true 2>/dev/null; then
    norandom="setarch $(uname -m) -R"
fi
# The first program made the prefix; programs started at once wait for that (build-time test
# discovery runs several).
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    NORANDOM=$norandom flock "$WINEPREFIX/.made" \
        sh -c '[ -f "$WINEPREFIX/system.reg" ] || $NORANDOM wineboot -i >/dev/null 2>&1'
fi
# One Wine session for many programs: Debian's wineserver ends as soon as its last program has
# (its wrapper passes -p0), and the next program then starts a new session, whose desktop cannot
# start without a display ("The explorer process failed to start"). Now and then such a program
# did not exit after its main() had returned (3 times in some 20,000 runs here, always one that
# had started a session). `--session-start` starts a server that stays until `--session-end`,
# and starts the session with a program of Wine's own, so that no test starts one.
case "${1:-}" in
--session-start)
    # A session already running may be one that ends with its last program: it goes first.
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    $norandom wineserver -p
    timeout 120 $norandom wine cmd /c exit 0 >/dev/null 2>&1 || true
    exit 0
    ;;
--session-end)
    wineserver -k 2>/dev/null || true
    exit 0
    ;;
esac
started=$(date +%s.%N)
status=0
$norandom wine "$@" || status=$?
if [ "$status" -ne 0 ]; then
    awk -v from="$started" -v to="$(date +%s.%N)" -v program="$1" -v status="$status" \
        'BEGIN { printf "wine-run: %s exited with status %d after %.3f s\n", program, status, to - from }' >&2
fi
exit "$status"
