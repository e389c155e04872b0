#!/usr/bin/env bash
# A cluster of three tarq nodes on this machine, for trying it out: three nats-server nodes with
# JetStream (one NATS cluster of three routes) and three tarq nodes, each in its own directory
# under one temporary directory, all on 127.0.0.1.
#
#   scripts/cluster.sh up      builds tarq if needed, starts the six processes, prints the ports
#   scripts/cluster.sh down    stops them and deletes the directory
#   scripts/cluster.sh status  which of them run
#
# Ports, from TARQ_CLUSTER_PORT (default 24200) up: NATS clients +0..+2, NATS routes +10..+12,
# NATS monitoring +40..+42, MQTT +20..+22, HTTP +30..+32. The directory is TARQ_CLUSTER_DIR
# (default $TMPDIR/tarq-cluster). Only the processes this script started (their pids are in the
# directory) are stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
dir="${TARQ_CLUSTER_DIR:-${TMPDIR:-/tmp}/tarq-cluster}"
base="${TARQ_CLUSTER_PORT:-24200}"
binary="${TARQ_BINARY:-$root/build/tarq}"
nats="$(command -v nats-server || echo /usr/sbin/nats-server)"

running() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

wait_port() {  # port, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

up() {
  if [ -d "$dir" ] && ls "$dir"/*.pid >/dev/null 2>&1; then
    for p in "$dir"/*.pid; do
      if running "$p"; then echo "a cluster runs already in $dir (scripts/cluster.sh down)" >&2; exit 1; fi
    done
  fi
  [ -x "$nats" ] || { echo "nats-server is not installed: scripts/install-deps.sh tests" >&2; exit 1; }
  [ -x "$binary" ] || bash scripts/build.sh
  mkdir -p "$dir"
  local routes="" i
  for i in 1 2 3; do routes+="nats-route://127.0.0.1:$((base + 9 + i)),"; done
  routes="${routes%,}"
  servers=""
  for i in 1 2 3; do servers+="\"nats://127.0.0.1:$((base + i - 1))\","; done
  servers="${servers%,}"
  for i in 1 2 3; do
    mkdir -p "$dir/nats$i/js"
    cat >"$dir/nats$i/nats.conf" <<CONF
server_name: nats$i
listen: 127.0.0.1:$((base + i - 1))
http: 127.0.0.1:$((base + 39 + i))
jetstream { store_dir: "$dir/nats$i/js" }
cluster {
  name: tarq
  listen: 127.0.0.1:$((base + 9 + i))
  routes: [ ${routes//,/, } ]
}
CONF
    "$nats" -c "$dir/nats$i/nats.conf" >"$dir/nats$i/log.txt" 2>&1 &
    echo $! >"$dir/nats$i.pid"
  done
  for i in 1 2 3; do
    wait_port $((base + i - 1)) 10 || { echo "nats$i did not start: $dir/nats$i/log.txt" >&2; exit 1; }
  done
  for i in 1 2 3; do
    mkdir -p "$dir/tarq$i/data"
    cat >"$dir/tarq$i/config.json" <<CONF
{
  "host": "127.0.0.1",
  "port": "$((base + 19 + i))",
  "httpHost": "127.0.0.1",
  "httpPort": "$((base + 29 + i))",
  "cluster": {"servers": [$servers], "node": "tarq$i", "replicas": 3, "connectTimeoutMs": 30000}
}
CONF
    (cd "$dir/tarq$i" && exec "$binary" -c config.json >stdout.txt 2>stderr.txt) &
    echo $! >"$dir/tarq$i.pid"
  done
  for i in 1 2 3; do
    wait_port $((base + 19 + i)) 40 || { echo "tarq$i did not start: $dir/tarq$i/stderr.txt" >&2; exit 1; }
  done
  echo "cluster up in $dir"
  for i in 1 2 3; do
    echo "  tarq$i: MQTT 127.0.0.1:$((base + 19 + i))  HTTP 127.0.0.1:$((base + 29 + i))  NATS 127.0.0.1:$((base + i - 1))"
  done
  echo "try: mosquitto_sub -p $((base + 21)) -t 'demo/#' -q 1 & mosquitto_pub -p $((base + 20)) -t demo/x -m hi -q 1"
}

down() {
  [ -d "$dir" ] || { echo "no cluster in $dir"; return 0; }
  local p
  for p in "$dir"/tarq*.pid "$dir"/nats*.pid; do
    [ -f "$p" ] || continue
    if running "$p"; then kill -TERM "$(cat "$p")" 2>/dev/null || true; fi
  done
  for p in "$dir"/tarq*.pid "$dir"/nats*.pid; do
    [ -f "$p" ] || continue
    for _ in $(seq 50); do running "$p" || break; sleep 0.1; done
    if running "$p"; then kill -KILL "$(cat "$p")" 2>/dev/null || true; fi
  done
  rm -rf "$dir"
  echo "cluster down"
}

status() {
  local p
  for p in "$dir"/nats*.pid "$dir"/tarq*.pid; do
    [ -f "$p" ] || continue
    if running "$p"; then echo "$(basename "$p" .pid): running (pid $(cat "$p"))"; else echo "$(basename "$p" .pid): stopped"; fi
  done
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  status) status ;;
  *) echo "usage: $0 up|down|status" >&2; exit 2 ;;
esac
