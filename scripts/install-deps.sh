#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking tarq needs.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libssl-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libxxhash-dev
  libgtest-dev libgmock-dev
  # integration tests: a third-party MQTT client, HTTP and WebSocket clients
  python3 python3-pytest python3-pytest-xdist python3-paho-mqtt python3-requests python3-websocket
  mosquitto-clients libmosquitto-dev openssl curl iproute2 util-linux
  # benchmarks: the reference broker and the HTTP load tool
  mosquitto wrk
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Debian mosquitto package starts a system service on 1883; tarq's defaults want that port.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  systemctl stop mosquitto || true
  systemctl disable mosquitto >/dev/null 2>&1 || true
fi
