# Shared pieces of the release scenarios: checks that print what failed, and the lab's account.
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# waits N tenths of a second for a command to succeed
wait_for() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# lab_state: the demo account of the stand-in cloud.
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lab.sh"
