#!/usr/bin/env bash
# Builds the web application (web/) into httpsvr/static/. Installs web/node_modules with `npm ci`
# only when it is missing or package-lock.json changed since the last install.
# Node 18 or later: Debian 12's own nodejs (18.20) is enough, a newer Node works as well.
set -euo pipefail
cd "$(dirname "$0")/../web"

if ! command -v node >/dev/null 2>&1; then
  echo "build-web: node is not installed (scripts/install-deps.sh installs Debian's nodejs)" >&2
  exit 1
fi
ver="$(node -p 'process.versions.node')"
if [ "${ver%%.*}" -lt 18 ]; then
  echo "build-web: Node $ver is too old to build the web application; it needs 18 or later" >&2
  exit 1
fi

stamp=node_modules/.tarq-lock.sha256
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -d node_modules ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "build-web: npm is not installed (scripts/install-deps.sh installs Debian's npm)" >&2
    exit 1
  fi
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi
node node_modules/vite/bin/vite.js build --logLevel warn
