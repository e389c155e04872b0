#!/usr/bin/env bash
# Installs the Debian packages tarq needs, in three sets:
#
#   scripts/install-deps.sh run      building and running (scripts/run.sh)
#   scripts/install-deps.sh tests    the above and what the tests need (scripts/test.sh)
#   scripts/install-deps.sh bench    the above and the peers of the benchmarks (bench/run)
#   scripts/install-deps.sh          every set (a developer's machine, .ci/run)
#
# Safe to run again: packages already present are left alone. It never stops, disables or
# reconfigures a service that is already installed: the tests and benchmarks start their own
# brokers on their own ports.
set -euo pipefail

want_run=1 want_tests=0 want_bench=0
case "${1:-all}" in
  run) ;;
  tests) want_tests=1 ;;
  bench) want_bench=1 ;;
  all) want_tests=1 want_bench=1 ;;
  *) echo "usage: $0 [run|tests|bench]" >&2; exit 2 ;;
esac

# Debian 12's default Boost (1.74) lacks Boost.URL and its default clang (14) cannot build the
# fuzz targets, so there the newer ones are named; Debian 13's defaults (Boost 1.83, clang 19)
# are new enough.
debian_release=""
[ -r /etc/os-release ] && debian_release=$(. /etc/os-release && echo "${VERSION_ID:-}")
if [ "$debian_release" = 12 ]; then
  boost=(libboost1.81-dev libboost-url1.81-dev) clang_packages=(clang-16 libclang-rt-16-dev)
else
  boost=(libboost-dev libboost-url-dev) clang_packages=(clang libclang-rt-dev)
fi

# Building and running. GoogleTest too: the build configures the unit test programs beside the
# broker (find_package(GTest REQUIRED)).
run_packages=(
  build-essential cmake ninja-build pkg-config ccache
  "${boost[@]}" libssl-dev libsqlite3-dev nlohmann-json3-dev libxxhash-dev libargon2-dev
  libgtest-dev libgmock-dev
  # the cluster link to NATS JetStream (cluster/)
  libnats-dev
)
# The web application is built with Node 18 or later and npm: Debian's own (Debian 12 ships
# Node 18.20) unless a node is present already.
if ! command -v node >/dev/null 2>&1; then
  run_packages+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  run_packages+=(npm)
fi

test_packages=(
  # layout check (.ci/run); the fuzz targets (-DTARQ_FUZZ=ON) need clang 16 or later and its
  # runtimes (clang 14 lacks the std::source_location built-in that the logger uses)
  clang-format clang "${clang_packages[@]}"
  sqlite3
  # process tests: a third-party MQTT client, HTTP and WebSocket clients
  python3 python3-pytest python3-pytest-xdist python3-paho-mqtt python3-requests python3-websocket
  # the Prometheus text parser that reads GET /metrics in the process tests
  python3-prometheus-client
  # an independent check of the stored password hashes
  python3-argon2
  mosquitto-clients libmosquitto-dev openssl curl iproute2 util-linux
  # the install test: CPack's dependency list (dpkg-shlibdeps) and the unit check (systemd-analyze)
  dpkg-dev systemd
  # web application tests: a headless browser, and a CJK font for its Chinese pages
  chromium fonts-wqy-microhei
  # the cluster tests start their own NATS servers (installed without starting the service)
  nats-server
)

# The reference brokers and the HTTP load tool.
bench_packages=(mosquitto nats-server wrk mosquitto-clients python3)

packages=("${run_packages[@]}")
[ "$want_tests" = 1 ] && packages+=("${test_packages[@]}")
[ "$want_bench" = 1 ] && packages+=("${bench_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ "${#missing[@]}" -gt 0 ] || exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Debian starts the service of a newly installed mosquitto or nats-server at once (mosquitto on
# 1883, the port tarq wants). The benchmarks start their own instances, so a peer installed here
# is installed without starting it (policy-rc.d answers "not now") and is not enabled at boot.
# A peer that was already installed is the user's and is left exactly as it is.
new_services=()
for svc in mosquitto nats-server; do
  for m in "${missing[@]}"; do [ "$m" = "$svc" ] && new_services+=("$svc"); done
done
policy=""
if [ "${#new_services[@]}" -gt 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi

$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

if [ -n "$policy" ]; then
  $SUDO rm -f "$policy"
  trap - EXIT
  if command -v systemctl >/dev/null 2>&1; then
    for svc in "${new_services[@]}"; do
      $SUDO systemctl disable "$svc" >/dev/null 2>&1 || true
    done
  fi
fi
