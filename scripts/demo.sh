#!/usr/bin/env bash
# The lab: the real orvel daemon and CLI against the bundled stand-ins (devcloud for the cloud,
# fakecore for the VPN core), inside a network namespace of its own. Everything it starts is
# stopped by PID and the namespace is deleted on the way out.
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
ORVEL="$BUILD/orvel"
[ -x "$ORVEL" ] && [ -x "$BUILD/devcloud" ] && [ -x "$BUILD/linux_amd64_orvel" ] || {
  echo "demo: build first (make build)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "demo: run as root (network namespaces)" >&2; exit 1; }

. "$(dirname "$0")/lab.sh"
LAB_NS="orvel-demo-$$"
LAB_WORK=$(mktemp -d /tmp/orvel-demo.XXXXXX)
LAB_BUILD="$BUILD"
LAB_PORT=18080

cleanup() {
  lab_down
  rm -rf "$LAB_WORK"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

cat <<'TXT'
Orvel lab: a private network namespace holds a stand-in cloud (devcloud), the real orvel
daemon and CLI, and a stand-in VPN core (fakecore) that creates the OrvelNet TAP device.
The CLI starts the daemon, logs in with a demo account, waits until the device is online
("已上线"), shows the status and the device list, and stops everything again.
TXT

say "network namespace $LAB_NS, devcloud on 127.0.0.1:$LAB_PORT"
lab_up
orvel() { ip netns exec "$LAB_NS" "$ORVEL" "$@"; }

say "orvel start"
out=$(orvel start)
echo "$out"
DAEMON_PID=$(echo "$out" | sed -n 's/.*启动成功 \[ \([0-9]*\) \].*/\1/p')
for _ in $(seq 50); do orvel status >/dev/null 2>&1 && ! orvel status | grep -q 没有运行 && break; sleep 0.2; done

say "orvel login (the script types the account and password)"
printf 'demo\ndemo-pass\n' | orvel login

say "waiting for 已上线"
for _ in $(seq 100); do
  if orvel status | grep -q 已上线; then break; fi
  sleep 0.3
done

say "orvel status"
orvel status
say "orvel list"
orvel list
say "orvel stop"
orvel stop
for _ in $(seq 100); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.2; done
say "done: the lab is torn down"
