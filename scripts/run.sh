#!/usr/bin/env bash
# Installs what is missing, builds (the broker and the web application), and starts the broker from the repository root with its
# defaults (MQTT on 0.0.0.0:1883, HTTP on 8080). Arguments go to tarq.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/build-web.sh
mkdir -p data
exec build/tarq "$@"
