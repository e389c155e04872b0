#!/usr/bin/env bash
# Installs what building and running need (nothing of the tests or benchmarks), builds the broker
# and the web application, and starts the broker from the repository root with its defaults
# (MQTT on 0.0.0.0:1883, HTTP on 8080). Arguments go to tarq. Once the HTTP port answers, the
# console says where the web application is and how to log in.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
bash scripts/build.sh
bash scripts/build-web.sh
mkdir -p data

# The HTTP port tarq will use: -hp/--httpport, else httpPort of the -c/--config file, else 8080.
http_port=8080
config=""
explicit=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -hp | --httpport) http_port="${args[i + 1]:-$http_port}"; explicit=1 ;;
    -hp=* | --httpport=*) http_port="${args[i]#*=}"; explicit=1 ;;
    -c | --config) config="${args[i + 1]:-}" ;;
    -c=* | --config=*) config="${args[i]#*=}" ;;
  esac
done
if [ -z "$explicit" ] && [ -n "$config" ] && [ -f "$config" ]; then
  p="$(sed -n 's/.*"httpPort"[[:space:]]*:[[:space:]]*"\{0,1\}\([0-9]*\)"\{0,1\}.*/\1/p' "$config" | head -n1)"
  [ -n "$p" ] && http_port="$p"
fi
# No authentication provider unless the configuration file names one (the options have none).
open_broker=1
if [ -n "$config" ] && [ -f "$config" ] && grep -q '"auth"[[:space:]]*:[[:space:]]*"[^"]' "$config"; then
  open_broker=0
fi

build/tarq "$@" &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true' INT
trap 'kill -TERM "$pid" 2>/dev/null || true' TERM

# Wait (at most 30 s) for the HTTP port, then say where to go.
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then
    echo
    echo "  tarq is running."
    echo "    web application:  http://127.0.0.1:$http_port/  (from another machine: this machine's address)"
    echo "    administrator:    tarq"
    echo "    first password:   plumtea, or TARQ_ADMIN_PASSWORD if it was set when data/tarq.db was made;"
    echo "                      the web application asks you to change it after logging in."
    if [ "$open_broker" = 1 ]; then
      echo "  No authentication provider: every MQTT client may connect, publish and subscribe on any"
      echo "  topic, other users' topics included. To use the web application's accounts, start with a"
      echo "  configuration file (-c) that sets \"plugins\": {\"auth\": \"authlocal\", \"bridge\": \"local\"}."
    fi
    echo "  Ctrl-C stops the broker."
    echo
    break
  fi
  sleep 0.1
done

status=0
wait "$pid" || status=$?
# A signal interrupts the first wait; wait again for the broker's own exit.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || status=$?; fi
exit "$status"
