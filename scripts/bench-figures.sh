#!/usr/bin/env bash
# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Runs the benchmark binary the given number of times, pinned to the given cores, and prints each
# line of its summary once: the median of the runs with their range, for the library's figure,
# the baseline's and the ratio, and the verdict of the median against the target, with each
# run's own verdict beside it. These are the figures that docs/performance.md shows.
#
#   scripts/bench-figures.sh [cores] [runs] [--more]      (defaults: 10-14 and 3)
#
# Builds the bench preset first. Each run's full output is kept in build/bench/figures-N.txt and
# the time it started in build/bench/figures-N.when. Without --more the runs of an earlier call
# are removed first; with --more they are kept, the new runs are numbered after them, and the
# medians and ranges cover all of them, so that runs taken at different times can be summed up
# together.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=${1:-10-14}
runs=${2:-3}
more=${3:-}

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
mkdir -p build/bench
first=1
if [ "$more" = "--more" ]; then
    while [ -e "build/bench/figures-$first.txt" ]; do
        first=$((first + 1))
    done
else
    rm -f build/bench/figures-*.txt build/bench/figures-*.when
fi
last=$((first + runs - 1))
for run in $(seq "$first" "$last"); do
    echo "run $run of $first-$last, pinned to cores $cores, from $(date -u '+%F %T') UTC" >&2
    date -u '+%F %T UTC' >"build/bench/figures-$run.when"
    taskset -c "$cores" build/bench/bench/kestrin_bench --benchmark_color=false \
        >"build/bench/figures-$run.txt"
done

python3 - "$last" <<'EOF'
import os
import re
import statistics
import sys

runs = int(sys.argv[1])
# The summary's fixed-width columns (see bench/Summary.cpp).
columns = [(0, 5), (6, 58), (59, 71), (72, 84), (85, 95), (96, 118), (119, None)]

def parse(path):
    lines, inSummary = [], False
    for raw in open(path):
        if raw.startswith("case  figure"):
            inSummary = True
            continue
        if not inSummary or raw.startswith("----") or not raw.strip():
            continue
        if raw.startswith("A verdict"):
            break
        lines.append([raw[a:b].strip() if b else raw[a:].strip() for a, b in columns])
    return lines

def number(text):
    match = re.search(r"[-+]?\d+(\.\d+)?", text.replace(",", ""))
    return float(match.group()) if match else None

def spread(values, text):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    unit = "x" if text.endswith("x") else (" us" if text.endswith("us") else "")
    if unit == "x":
        digits = 3 if text.count(".") and len(text.split(".")[1]) > 2 else 2
    elif unit == " us" or all(v == int(v) for v in values) is False and max(values) < 100:
        digits = 1 if unit == " us" else 3
    else:
        digits = 0
    median = statistics.median(values)
    return f"{median:.{digits}f}{unit} ({min(values):.{digits}f}\u2013{max(values):.{digits}f})"

def medianVerdict(row, same):
    """The verdict of the median figure against the line's target, when it has one."""
    target = row[5]
    bound = number(target)
    if not row[6] or bound is None:
        return ""
    # A target with a sum in it ("<= 10 ms + wake + check") is not one number: the runs' own
    # verdicts decide, by majority.
    if "+" in target:
        met = sum(1 for r in same if r[6] == "met")
        return "met" if 2 * met > len(same) else "MISSED"
    column = 2 if "bytes" in target or not row[4] else 4
    values = [number(r[column]) for r in same if number(r[column]) is not None]
    if not values:
        return ""
    return "met" if statistics.median(values) <= bound else "MISSED"

tables = [parse(f"build/bench/figures-{run}.txt") for run in range(1, runs + 1)]
when = [open(f"build/bench/figures-{run}.when").read().strip()
        for run in range(1, runs + 1) if os.path.exists(f"build/bench/figures-{run}.when")]
print(f"Medians of {runs} runs (range in parentheses), started at: {', '.join(when)}\n")
print(f"{'case':5} {'figure':52} {'kestrin':26} {'raw / base':26} {'ratio':26} {'target':24} "
      "median: verdict (each run)")
for index, row in enumerate(tables[0]):
    same = [table[index] for table in tables if len(table) > index and table[index][1] == row[1]]
    cells = [spread([number(r[col]) for r in same], row[col]) if row[col] else "" for col in (2, 3, 4)]
    verdicts = " ".join(r[6] for r in same if r[6])
    verdict = medianVerdict(row, same)
    if verdict:
        verdict += f" ({verdicts})"
    print(f"{row[0]:5} {row[1]:52} {cells[0]:26} {cells[1]:26} {cells[2]:26} {row[5]:24} {verdict}")
EOF
