#!/usr/bin/env bash
# Builds vandrel and its tests and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# VANDREL_WERROR=ON (as CI sets it) makes every compiler warning an error.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVANDREL_TESTS=ON -DVANDREL_WERROR="${VANDREL_WERROR:-OFF}" >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
