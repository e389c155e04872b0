#!/usr/bin/env bash
# Installs the .deb in a clean Debian 12 root (debootstrap, minbase) and checks it there:
# the user, the directories and links; starts the program as the unit would (as the user tarq,
# in its working directory, with its command line), checks that it answers on MQTT and HTTP on
# 127.0.0.1, stops it, reinstalls, and purges. Then installs systemd in that root (install
# enables the unit, systemd-analyze verify, purge disables) and boots it with systemd-nspawn:
# the service starts under its sandbox, answers, is restarted after a crash and stops cleanly.
#
#   scripts/check-package.sh [path/to/tarq_*.deb]     (default: build-deb/package/tarq_*.deb)
#
# Needs root, debootstrap, systemd-nspawn (systemd-container) and a reachable Debian mirror (the
# first of /etc/apt's sources), and on this machine mosquitto-clients and curl. The clean root is made once in
# $TARQ_CHECK_BASE (default /var/tmp/tarq-check/bookworm) and copied afresh for every run.
# The broker listens on the shipped ports (1883, 8080) when they are free, otherwise on free
# ports written into the copy's /etc/tarq/config.json.
set -euo pipefail
cd "$(dirname "$0")/.."

deb="${1:-$(ls -1t build-deb/package/tarq_*.deb 2>/dev/null | head -1)}"
[ -n "$deb" ] && [ -f "$deb" ] || { echo "no .deb: run scripts/package.sh first" >&2; exit 1; }
deb="$(readlink -f "$deb")"
[ "$(id -u)" -eq 0 ] || { echo "check-package.sh needs root (debootstrap, chroot)" >&2; exit 1; }

base="${TARQ_CHECK_BASE:-/var/tmp/tarq-check/bookworm}"
mirror="$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p; s/^deb \(http[^ ]*debian\) bookworm main.*/\1/p' \
  /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -1 || true)"
mirror="${mirror:-http://deb.debian.org/debian}"
if [ ! -f "$base/etc/debian_version" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  mkdir -p "$(dirname "$base")"
  echo "== debootstrap bookworm into $base ($mirror)"
  debootstrap --variant=minbase bookworm "$base.tmp" "$mirror" >/dev/null
  mv "$base.tmp" "$base"
fi

root="$(mktemp -d /var/tmp/tarq-check/root.XXXXXX)"
pid="" nspawn=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn"  # systemd-nspawn shuts the container down
    for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$nspawn" 2>/dev/null && kill -KILL "$nspawn"
    wait "$nspawn" 2>/dev/null || true
  fi
  for m in dev/pts dev proc sys; do mountpoint -q "$root/$m" && umount -l "$root/$m"; done
  rm -rf --one-file-system "$root" "$root.nspawn.log"
}
trap cleanup EXIT
cp -a "$base/." "$root/"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
fail() {
  echo "FAILED: $*" >&2
  [ -s "$root/tmp/tarq.err" ] && { echo "-- the broker's log:" >&2; tail -20 "$root/tmp/tarq.err" >&2; }
  exit 1
}

echo "== apt-get install ./$(basename "$deb")"
in_root apt-get update -qq
in_root sh -c "cd /tmp && apt-get install -y -qq ./$(basename "$deb")" >"$root/tmp/install.log" 2>&1 ||
  { cat "$root/tmp/install.log"; fail "apt-get install"; }
in_root dpkg-query -W -f='${Status} ${Version}\n' tarq | grep -q "install ok installed" || fail "not installed"

echo "== files and user"
in_root id tarq
[ "$(in_root stat -c '%U:%G %a' /var/lib/tarq/data)" = "tarq:tarq 750" ] || fail "data/ owner or mode"
[ "$(in_root stat -c '%U' /var/lib/tarq)" = "root" ] || fail "working directory owner"
for f in acl.conf http.json config.json; do
  [ "$(in_root stat -c '%U:%G %a' /etc/tarq/$f)" = "root:tarq 640" ] || fail "/etc/tarq/$f owner or mode"
done
for l in httpsvr/static plugin/auth/authfile/acl.conf plugin/auth/authhttp/http.json; do
  in_root test -e "/var/lib/tarq/$l" || fail "/var/lib/tarq/$l does not resolve"
done
in_root setpriv --reuid=tarq --regid=tarq --init-groups cat /var/lib/tarq/plugin/auth/authfile/acl.conf >/dev/null ||
  fail "tarq cannot read acl.conf"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mqtt=1883 http=8080
if ! port_free $mqtt || ! port_free $http; then
  mqtt=$(free_port) http=$(free_port)
  echo "   (1883 or 8080 in use here: the copy listens on $mqtt and $http)"
  sed -i "s/\"port\": \"1883\"/\"port\": \"$mqtt\"/; s/\"httpPort\": \"8080\"/\"httpPort\": \"$http\"/" "$root/etc/tarq/config.json"
fi

echo "== start as the unit would"
unit="$root/usr/lib/systemd/system/tarq.service"
workdir="$(sed -n 's/^WorkingDirectory=//p' "$unit")"
execstart="$(sed -n 's/^ExecStart=//p' "$unit")"
nofile="$(sed -n 's/^LimitNOFILE=//p' "$unit")"
echo "   cd $workdir && $execstart (user tarq, LimitNOFILE=$nofile)"
if ! (ulimit -n "$nofile") 2>/dev/null; then
  echo "   (this shell cannot raise the open-file limit to $nofile: running with $(ulimit -Hn))"
  nofile="$(ulimit -Hn)"
fi
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c "ulimit -n $nofile && cd '$workdir' &&
  umask 0027 && exec setpriv --reuid=tarq --regid=tarq --init-groups --no-new-privs --inh-caps=-all -- $execstart" \
  >"$root/tmp/tarq.out" 2>"$root/tmp/tarq.err" &
pid=$!
for _ in $(seq 100); do
  if ! port_free $mqtt && ! port_free $http; then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$root/tmp/tarq.err"; fail "tarq exited at start"; }
  sleep 0.1
done

mqtt_round_trip() {
  local got
  got="$(timeout 10 mosquitto_sub -i pkg-check-sub -h 127.0.0.1 -p $mqtt -t check/pkg -C 1 -W 8 & sleep 0.5
         mosquitto_pub -i pkg-check-pub -h 127.0.0.1 -p $mqtt -t check/pkg -m from-the-package -q 1; wait)"
  [ "$got" = "from-the-package" ] || fail "MQTT round trip gave '$got'"
  echo "   published and received"
}
echo "== MQTT on 127.0.0.1:$mqtt"
mqtt_round_trip

echo "== HTTP on 127.0.0.1:$http"
token="$(curl -sf -X POST "http://127.0.0.1:$http/api/v2/login" -d '{"username":"tarq","password":"plumtea"}' |
  /usr/bin/python3 -c 'import sys,json; print(json.load(sys.stdin)["data"]["token"])')" || fail "login"
# On the default password the administrator may read its own account (and change the password).
curl -sf -H "Authorization: $token" "http://127.0.0.1:$http/api/v2/users/me" |
  /usr/bin/python3 -c 'import sys,json; d=json.load(sys.stdin); assert d["code"]==0, d; print("   account:", d["data"])' ||
  fail "own account"
if in_root test -f /usr/share/tarq/static/index.html; then
  curl -sf "http://127.0.0.1:$http/" | cmp -s - "$root/usr/share/tarq/static/index.html" || fail "web application"
  echo "   web application served from /usr/share/tarq/static"
else
  echo "   (the package holds no web application: index not checked)"
fi
in_root test -f /var/lib/tarq/data/tarq.db || fail "no database in data/"
[ "$(in_root stat -c '%U' /var/lib/tarq/data/tarq.db)" = "tarq" ] || fail "database owner"

echo "== stop (SIGTERM)"
kill -TERM "$pid"
rc=0; wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || { cat "$root/tmp/tarq.err"; fail "exit status $rc after SIGTERM"; }

echo "== reinstall keeps the database and an edited configuration"
echo '# edited by the operator' >>"$root/etc/tarq/acl.conf"
in_root sh -c "cd /tmp && apt-get install -y -qq --reinstall ./$(basename "$deb")" >"$root/tmp/reinstall.log" 2>&1 ||
  { cat "$root/tmp/reinstall.log"; fail "reinstall"; }
grep -q 'edited by the operator' "$root/etc/tarq/acl.conf" || fail "edited acl.conf replaced"
in_root test -f /var/lib/tarq/data/tarq.db || fail "database lost on reinstall"

echo "== purge"
in_root dpkg --purge tarq >/dev/null
in_root test ! -e /var/lib/tarq || fail "/var/lib/tarq left after purge"
in_root test ! -e /etc/tarq || fail "/etc/tarq left after purge"
in_root test ! -e /usr/bin/tarq || fail "/usr/bin/tarq left after purge"

echo "== with systemd in the root: install enables the unit, systemd-analyze verify, purge disables"
in_root apt-get install -y -qq --no-install-recommends systemd >"$root/tmp/systemd.log" 2>&1 ||
  { cat "$root/tmp/systemd.log"; fail "installing systemd"; }
in_root sh -c "cd /tmp && apt-get install -y -qq ./$(basename "$deb")" >"$root/tmp/install2.log" 2>&1 ||
  { cat "$root/tmp/install2.log"; fail "install beside systemd"; }
in_root test -L /etc/systemd/system/multi-user.target.wants/tarq.service || fail "unit not enabled"
in_root systemd-analyze verify /usr/lib/systemd/system/tarq.service || fail "unit does not verify"
echo "   verified; exposure: $(in_root systemd-analyze security --offline=true /usr/lib/systemd/system/tarq.service 2>&1 | tail -1)"
in_root dpkg --purge tarq >/dev/null
in_root test ! -e /etc/systemd/system/multi-user.target.wants/tarq.service || fail "unit still enabled after purge"

echo "== boot the root with systemd-nspawn"
command -v systemd-nspawn >/dev/null || apt-get install -y -qq --no-install-recommends systemd-container >/dev/null
in_root sh -c "cd /tmp && apt-get install -y -qq ./$(basename "$deb")" >"$root/tmp/install3.log" 2>&1 ||
  { cat "$root/tmp/install3.log"; fail "install before the boot"; }
if [ "$mqtt" != 1883 ]; then
  sed -i "s/\"port\": \"1883\"/\"port\": \"$mqtt\"/; s/\"httpPort\": \"8080\"/\"httpPort\": \"$http\"/" "$root/etc/tarq/config.json"
fi
for m in dev/pts dev proc sys; do if mountpoint -q "$root/$m"; then umount -l "$root/$m"; fi; done
# The host network (the start shows a non-loopback address); no machined registration.
systemd-nspawn -q -D "$root" -b --register=no --keep-unit --console=passive -M "tarq-check-$$" \
  >"$root.nspawn.log" 2>&1 &
nspawn=$!
for _ in $(seq 300); do
  if ! port_free $mqtt && ! port_free $http; then break; fi
  kill -0 "$nspawn" 2>/dev/null || { cat "$root.nspawn.log"; fail "systemd-nspawn ended"; }
  sleep 0.1
done
init="$(pgrep -P "$nspawn" | head -1)"
[ -n "$init" ] || fail "no init process in the container"
in_box() { nsenter -t "$init" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
unit_prop() { in_box systemctl show -p "$1" --value tarq.service; }
[ "$(in_box systemctl is-active tarq.service)" = active ] || { in_box journalctl -u tarq --no-pager | tail; fail "not active after boot"; }
main="$(unit_prop MainPID)"
echo "   active at boot as $(in_box stat -c %U /proc/"$main"); $(in_box grep -E '^(NoNewPrivs|Seccomp|CapEff):' /proc/"$main"/status | tr -s '\t\n' ' ')"
[ "$(in_box grep '^NoNewPrivs:' /proc/"$main"/status | tr -d ' \t')" = "NoNewPrivs:1" ] || fail "no NoNewPrivs"
mqtt_round_trip
in_box systemctl kill -s KILL tarq.service
for _ in $(seq 150); do
  [ "$(unit_prop NRestarts)" = 1 ] && [ "$(in_box systemctl is-active tarq.service)" = active ] && break
  sleep 0.1
done
[ "$(unit_prop NRestarts)" = 1 ] && [ "$(in_box systemctl is-active tarq.service)" = active ] || fail "not restarted after a crash"
echo "   restarted after SIGKILL"
for _ in $(seq 100); do if ! port_free $mqtt; then break; fi; sleep 0.1; done
mqtt_round_trip
in_box systemctl stop tarq.service
[ "$(unit_prop Result)" = success ] && [ "$(unit_prop ExecMainStatus)" = 0 ] || fail "unclean stop"
echo "   stopped: $(in_box journalctl -u tarq --no-pager -o cat | grep -c 'Deactivated successfully') clean stop(s) in the journal"
kill -TERM "$nspawn"  # systemd-nspawn powers the container off
for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
kill -0 "$nspawn" 2>/dev/null && fail "the container did not power off"
wait "$nspawn" 2>/dev/null || true
nspawn=""

echo "package check passed: $(basename "$deb")"
