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

NS="orvel-demo-$$"
WORK=$(mktemp -d /tmp/orvel-demo.XXXXXX)
DEVCLOUD_PID=""
DAEMON_PID=""
PORT=18080

cleanup() {
  set +e
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -TERM "$DAEMON_PID"
    for _ in $(seq 50); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$DAEMON_PID" 2>/dev/null
  fi
  # The core the daemon launched (fakecore) records its pid.
  if [ -f "$WORK/core.json" ]; then
    CORE_PID=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$WORK/core.json")
    [ -n "$CORE_PID" ] && kill -KILL "$CORE_PID" 2>/dev/null
  fi
  [ -n "$DEVCLOUD_PID" ] && kill "$DEVCLOUD_PID" 2>/dev/null && wait "$DEVCLOUD_PID" 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

cat <<'TXT'
Orvel lab: a private network namespace holds a stand-in cloud (devcloud), the real orvel
daemon and CLI, and a stand-in VPN core (fakecore) that creates the OrvelNet TAP device.
The CLI starts the daemon, logs in with a demo account, waits until the device is online
("已上线"), shows the status and the device list, and stops everything again.
TXT

say "network namespace $NS"
ip netns add "$NS"
ip -n "$NS" link set lo up
# A LAN for the host's outbound address (no packet ever leaves the namespace).
ip -n "$NS" link add lan0 type veth peer name lan1
ip -n "$NS" addr add 192.168.77.2/24 dev lan0
ip -n "$NS" link set lan0 up
ip -n "$NS" link set lan1 up
ip -n "$NS" route add default via 192.168.77.1 dev lan0

mkdir -p "$WORK/run/lib"
cp "$BUILD/linux_amd64_orvel" "$WORK/run/lib/linux_amd64_orvel"
cat > "$WORK/state.json" <<'JSON'
{
  "accounts": {
    "demo": {
      "password": "demo-pass",
      "member": true,
      "online": 2,
      "config": {
        "network_name": "demo-office",
        "networking_ip": "10.77.0.2",
        "password": "demo-network-key",
        "supernode_address": "127.0.0.1:7654",
        "uuid": "demo",
        "ucID": 1,
        "uID": 1,
        "clientName": "lab-host",
        "routeMode": false,
        "routerConfig": [],
        "forwardList": [],
        "mac_address": "02:0a:4d:00:00:02",
        "rateLimit": 0
      },
      "devices": [
        {"name": "lab-host", "networking_ip": "10.77.0.2", "clientId": 1, "status": 2, "MAC": "02:0a:4d:00:00:02", "osType": "Linux"},
        {"name": "nas", "networking_ip": "10.77.0.3", "clientId": 2, "status": 2, "MAC": "02:0a:4d:00:00:03", "osType": "Synology"},
        {"name": "laptop", "networking_ip": "10.77.0.4", "clientId": 3, "status": 1, "MAC": "02:0a:4d:00:00:04", "osType": "Windows"}
      ]
    }
  }
}
JSON

say "devcloud on 127.0.0.1:$PORT"
ip netns exec "$NS" "$BUILD/devcloud" --listen "127.0.0.1:$PORT" --state "$WORK/state.json" \
  </dev/null >"$WORK/devcloud.log" 2>&1 &
DEVCLOUD_PID=$!
for _ in $(seq 50); do grep -q . "$WORK/devcloud.log" 2>/dev/null && break; sleep 0.1; done

export ORVEL_API_URL="http://127.0.0.1:$PORT"
export ORVEL_DEBUG_RUN_DIR="$WORK/run"
export FAKECORE_RECORD="$WORK/core.json"
orvel() { ip netns exec "$NS" "$ORVEL" "$@"; }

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
