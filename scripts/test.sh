#!/usr/bin/env bash
# Installs what is missing, builds (the broker and the web application), and runs every test
# (unit, process and browser tests) with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/build-web.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 900
