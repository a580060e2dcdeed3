#!/usr/bin/env bash
# Builds everything and runs all tests (release preset).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh g++ cmake ninja-build libboost-dev libgtest-dev
cmake --workflow --preset release
