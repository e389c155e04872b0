#!/usr/bin/env bash
# Configures and builds tarq into build/ (Release with debug info). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache: paths relative to the checkout, so that another checkout's objects can be reused;
# precompiled headers need the sloppiness below.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S . -B build -G Ninja "$@" >/dev/null
cmake --build build -j "$(nproc)"
