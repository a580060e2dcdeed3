#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Checks the shared library's dynamic symbol table: the exported classes are there, and no
# internal class is.
# Usage: scripts/check-symbols.sh <path to libkestrin-time-boost.so>
set -euo pipefail
lib=${1:?usage: check-symbols.sh <library>}
symbols=$(nm -DC --defined-only "$lib")

status=0
for wanted in \
    'Kestrin::Time::Boost::DurationTimer::Start(' \
    'Kestrin::Time::Boost::DurationTimer::DurationTimer(' \
    'Kestrin::Time::Boost::DeadlineTimer::Start(' \
    'Kestrin::Time::Boost::DeadlineTimer::DeadlineTimer(' \
    'Kestrin::Time::Boost::Factory::Factory(' \
    'Kestrin::Time::Boost::Factory::CreateDurationTimer(' \
    'Kestrin::Time::Boost::Factory::CreateDeadlineTimer(' \
    'typeinfo for Kestrin::Time::Boost::IServiceProvider'; do
    grep -qF "$wanted" <<<"$symbols" || { echo "missing export: $wanted"; status=1; }
done
leaked=$(grep -E 'SingletonServiceProvider|NextTimerId|IoThread|DeadlineRegistry|::Impl\b' \
    <<<"$symbols" || true)
if [ -n "$leaked" ]; then
    echo "internal symbols exported:"; echo "$leaked"; status=1
fi
[ $status -eq 0 ] && echo "symbols: exported classes present, no internals exported"
exit $status
