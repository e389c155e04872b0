#!/usr/bin/env bash
# Builds the Debian package build-deb/package/tarq_<version>-1_<arch>.deb: the program built
# for the prefix /usr, the web application as it is in httpsvr/static, the example rule files,
# /etc/tarq/config.json and the systemd unit tarq.service.
#
#   scripts/package.sh              builds the web application first when web/package.json exists
#   scripts/package.sh --no-web     packages httpsvr/static as it is
#
# Extra arguments after the options go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."

build_web=1
if [ "${1:-}" = "--no-web" ]; then
  build_web=0
  shift
fi

bash scripts/install-deps.sh

if [ "$build_web" = 1 ] && [ -f web/package.json ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "package.sh: npm is missing; install it or use --no-web to package httpsvr/static as it is" >&2
    exit 1
  fi
  (cd web && { [ -d node_modules ] || npm ci; } && npm run build)
fi
if [ -z "$(find httpsvr/static -type f ! -name .gitkeep -print -quit)" ]; then
  echo "package.sh: warning: httpsvr/static holds no web application; the package serves the API only" >&2
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
cmake --build build-deb -j "$(nproc)" --target tarq
rm -f build-deb/package/tarq_*.deb
(cd build-deb && cpack -G DEB)
ls -1 "$PWD"/build-deb/package/tarq_*.deb
