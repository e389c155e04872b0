#!/usr/bin/env bash
# Configures and builds tarq into build/ (Release with debug info). Extra arguments go to cmake.
# TARQ_BUILD_DIR names another build directory (the sanitizer builds of scripts/test.sh);
# TARQ_BUILD_TARGET builds one target instead of all.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${TARQ_BUILD_DIR:-build}"
# ccache: paths relative to the checkout, so that another checkout's objects can be reused;
# precompiled headers need the sloppiness below.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${TARQ_BUILD_TARGET:+--target "$TARQ_BUILD_TARGET"}
