#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking tarq needs.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  # layout check (.ci/run); the fuzz targets (-DTARQ_FUZZ=ON) need clang 16 and its runtimes
  # (clang 14 lacks the std::source_location built-in that the logger uses)
  clang-format clang clang-16 libclang-rt-16-dev
  libboost1.81-dev libssl-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libxxhash-dev libargon2-dev
  libgtest-dev libgmock-dev
  # integration tests: a third-party MQTT client, HTTP and WebSocket clients
  python3 python3-pytest python3-pytest-xdist python3-paho-mqtt python3-requests python3-websocket
  # the Prometheus text parser that reads GET /metrics in the process tests
  python3-prometheus-client
  # an independent check of the stored password hashes
  python3-argon2
  mosquitto-clients libmosquitto-dev openssl curl iproute2 util-linux
  # benchmarks: the reference brokers and the HTTP load tool
  mosquitto nats-server wrk
  # packaging: CPack's dependency list (dpkg-shlibdeps) and the unit check (systemd-analyze)
  dpkg-dev systemd
  # web application tests: a headless browser, and a CJK font for its Chinese pages
  chromium fonts-wqy-microhei
)
# The web application is built with Node (20.19 or later; scripts/build-web.sh checks the
# version). Debian's nodejs only when no node is installed at all.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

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

# The Debian mosquitto and nats-server packages start system services (mosquitto on 1883, which
# tarq's defaults want); the benchmarks start their own instances.
for svc in mosquitto nats-server; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
    systemctl disable "$svc" >/dev/null 2>&1 || true
  fi
done
