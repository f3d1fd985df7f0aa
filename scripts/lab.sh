# The lab, sourced by scripts/demo.sh, bench/daemon.sh and the release scenarios: the demo
# account of the stand-in cloud, and a network namespace holding devcloud, the daemon's run
# directory with the stand-in core, and a LAN for the host's outbound address (no packet ever
# leaves the namespace). Everything lab_up starts, lab_down stops by PID.
#
# Set before lab_up: LAB_NS, LAB_WORK (an empty folder), LAB_BUILD (devcloud and the core),
# LAB_PORT. lab_up sets DEVCLOUD_PID and exports what the daemon and the core read; a caller
# that starts the daemon sets DAEMON_PID for lab_down.
DEVCLOUD_PID=""
DAEMON_PID=""

# The devcloud state: one account "demo" / "demo-pass" with this device online.
lab_state() {
  cat <<'JSON'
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
}

lab_up() {
  ip netns add "$LAB_NS"
  ip -n "$LAB_NS" link set lo up
  ip -n "$LAB_NS" link add lan0 type veth peer name lan1
  ip -n "$LAB_NS" addr add 192.168.77.2/24 dev lan0
  ip -n "$LAB_NS" link set lan0 up
  ip -n "$LAB_NS" link set lan1 up
  ip -n "$LAB_NS" route add default via 192.168.77.1 dev lan0

  mkdir -p "$LAB_WORK/run/lib"
  cp "$LAB_BUILD/linux_amd64_orvel" "$LAB_WORK/run/lib/linux_amd64_orvel"
  lab_state > "$LAB_WORK/state.json"
  ip netns exec "$LAB_NS" "$LAB_BUILD/devcloud" --listen "127.0.0.1:$LAB_PORT" --state "$LAB_WORK/state.json" \
    </dev/null >"$LAB_WORK/devcloud.log" 2>&1 &
  DEVCLOUD_PID=$!
  for _ in $(seq 50); do grep -q . "$LAB_WORK/devcloud.log" 2>/dev/null && break; sleep 0.1; done

  export ORVEL_API_URL="http://127.0.0.1:$LAB_PORT"
  export ORVEL_DEBUG_RUN_DIR="$LAB_WORK/run"
  export FAKECORE_RECORD="$LAB_WORK/core.json"
}

lab_down() {
  set +e
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -TERM "$DAEMON_PID"
    for _ in $(seq 50); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$DAEMON_PID" 2>/dev/null
    wait "$DAEMON_PID" 2>/dev/null
  fi
  # The core the daemon launched (fakecore) records its pid.
  if [ -f "$LAB_WORK/core.json" ]; then
    local core
    core=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$LAB_WORK/core.json")
    [ -n "$core" ] && kill -KILL "$core" 2>/dev/null
  fi
  [ -n "$DEVCLOUD_PID" ] && kill "$DEVCLOUD_PID" 2>/dev/null && wait "$DEVCLOUD_PID" 2>/dev/null
  ip netns del "$LAB_NS" 2>/dev/null
}
