#!/usr/bin/env bash
# Builds the web application (web/) into httpsvr/static/. Installs web/node_modules with `npm ci`
# only when it is missing or package-lock.json changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/../web"

if ! command -v node >/dev/null 2>&1; then
  echo "build-web: node is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
# Vite 8 needs Node 20.19 or later (22.12 or later in the 22 line).
ver="$(node -p 'process.versions.node')"
IFS=. read -r major minor _ <<<"$ver"
if [ "$major" -lt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -lt 19 ]; } || { [ "$major" -eq 22 ] && [ "$minor" -lt 12 ]; }; then
  echo "build-web: Node $ver is too old to build the web application; it needs 20.19+ or 22.12+" >&2
  echo "build-web: (Debian 12's nodejs package is 18; install a newer Node, e.g. from NodeSource)" >&2
  exit 1
fi

stamp=node_modules/.tarq-lock.sha256
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -d node_modules ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi
npx --no-install vite build --logLevel warn
