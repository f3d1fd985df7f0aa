# Shared pieces of the release scenarios: checks that print what failed, and the devcloud state
# of the lab account (the same account as the demo's).
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# waits N tenths of a second for a command to succeed
wait_for() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

lab_state() {
  cat <<'JSON'
{
  "accounts": {
    "demo": {
      "password": "demo-pass",
      "member": true,
      "online": 2,
      "config": {
        "network_name": "demo-office", "networking_ip": "10.88.0.2", "password": "demo-network-key",
        "supernode_address": "127.0.0.1:7654", "uuid": "demo", "ucID": 1, "uID": 1,
        "clientName": "lab-host", "routeMode": false, "routerConfig": [], "forwardList": [],
        "mac_address": "02:0a:4d:00:00:02", "rateLimit": 0
      },
      "devices": [
        {"name": "lab-host", "networking_ip": "10.88.0.2", "clientId": 1, "status": 2, "MAC": "02:0a:4d:00:00:02", "osType": "Linux"}
      ]
    }
  }
}
JSON
}
