#!/usr/bin/env bash
# Daemon footprint and local API latency, in the lab (devcloud + fakecore + the real daemon in
# a network namespace of its own, as scripts/demo.sh):
#   RSS and threads at "已上线" (threads listed by name), again after IDLE_SECONDS idle, and
#   the daemon's CPU over that idle time in % of one core;
#   `orvel status` against curl of the same two routes, `orvel version` against a static
#   hello-world (median wall time of alternating runs, and the difference);
#   the local API on one kept-alive connection (curl with one URL many times) beside
#   connection-per-request.
# Each figure is printed with its target. Everything started here is stopped by its PID and
# the namespace is deleted on the way out.
#
# Environment: BUILD_DIR (default build: devcloud and the stand-in core), ORVEL_BIN (the orvel
# program measured, default $BUILD_DIR/orvel; `make bench` passes the static release), IDLE_SECONDS (default 60), CLI_RUNS (default 21),
# KA_REQUESTS (default 2000). Needs root (network namespaces), curl and a C compiler.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${BUILD_DIR:-$ROOT/build}" && pwd)
IDLE=${IDLE_SECONDS:-60}
RUNS=${CLI_RUNS:-21}
KA=${KA_REQUESTS:-2000}
ORVEL=${ORVEL_BIN:-$BUILD/orvel}
[ -x "$ORVEL" ] || { echo "daemon.sh: $ORVEL is missing; build first" >&2; exit 1; }
for b in devcloud linux_amd64_orvel; do
  [ -x "$BUILD/$b" ] || { echo "daemon.sh: $BUILD/$b is missing; build first" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "daemon.sh: run as root (network namespaces)" >&2; exit 1; }
command -v curl >/dev/null || { echo "daemon.sh: needs curl" >&2; exit 1; }

. "$ROOT/scripts/lab.sh"
LAB_NS="orvel-bench-$$"
LAB_WORK=$(mktemp -d /tmp/orvel-bench.XXXXXX)
LAB_BUILD="$BUILD"
LAB_PORT=18080
WORK=$LAB_WORK
NS=$LAB_NS

cleanup() {
  lab_down
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_up
inns() { ip netns exec "$NS" "$@"; }

# `ip netns exec` execs the daemon, so this PID is the daemon's own.
ip netns exec "$NS" "$ORVEL" run </dev/null >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
for _ in $(seq 100); do inns curl -s -o /dev/null http://127.0.0.1:7725/ && break; sleep 0.1; done
printf 'demo\ndemo-pass\n' | inns "$ORVEL" login >/dev/null
online=""
for _ in $(seq 200); do
  if inns "$ORVEL" status 2>/dev/null | grep -q 已上线; then online=1; break; fi
  sleep 0.2
done
[ -n "$online" ] || { echo "daemon.sh: the daemon did not reach 已上线" >&2; cat "$WORK/run/res/orvel.log" >&2; exit 1; }

status_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
threads_by_name() {
  for t in /proc/"$1"/task/*; do cat "$t/comm"; done | sort | uniq -c | sort -rn |
    awk '{ n = $1; $1 = ""; printf "%s%s x%d", (NR > 1 ? ", " : ""), substr($0, 2), n } END { print "" }'
}

sleep 2  # let the log-in's work settle
RSS0=$(status_field "$DAEMON_PID" VmRSS)
ANON0=$(status_field "$DAEMON_PID" RssAnon)
FILE0=$(status_field "$DAEMON_PID" RssFile)
PSS0=$(awk '$1 == "Pss:" { print $2 }' "/proc/$DAEMON_PID/smaps_rollup")
THR0=$(status_field "$DAEMON_PID" Threads)
NAMES0=$(threads_by_name "$DAEMON_PID")
T0=$(cpu_ticks "$DAEMON_PID")
W0=$(date +%s.%N)
sleep "$IDLE"
T1=$(cpu_ticks "$DAEMON_PID")
W1=$(date +%s.%N)
RSS1=$(status_field "$DAEMON_PID" VmRSS)
ANON1=$(status_field "$DAEMON_PID" RssAnon)
THR1=$(status_field "$DAEMON_PID" Threads)
HZ=$(getconf CLK_TCK)
CPU=$(awk -v t="$((T1 - T0))" -v hz="$HZ" -v a="$W0" -v b="$W1" 'BEGIN { printf "%.2f", 100 * t / hz / (b - a) }')

# A static hello-world, the floor of any program start.
printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$WORK/hello.c"
cc -O2 -static -o "$WORK/hello" "$WORK/hello.c" 2>/dev/null || cc -O2 -o "$WORK/hello" "$WORK/hello.c"

# The timing runs inside the namespace, in one shell, so `ip netns exec` costs neither side.
cat >"$WORK/pairs.sh" <<'SH'
# pair RUNS A... -- B...: alternating runs, median wall ms of each
pair() {
  local runs=$1; shift
  local a=() b=() side=a
  for x in "$@"; do
    if [ "$x" = -- ]; then side=b; continue; fi
    if [ $side = a ]; then a+=("$x"); else b+=("$x"); fi
  done
  "${a[@]}" >/dev/null 2>&1; "${b[@]}" >/dev/null 2>&1  # warm-up
  local ta=() tb=() s e
  for _ in $(seq "$runs"); do
    s=$EPOCHREALTIME; "${a[@]}" >/dev/null 2>&1; e=$EPOCHREALTIME; ta+=("$(awk -v s="$s" -v e="$e" 'BEGIN { print (e - s) * 1000 }')")
    s=$EPOCHREALTIME; "${b[@]}" >/dev/null 2>&1; e=$EPOCHREALTIME; tb+=("$(awk -v s="$s" -v e="$e" 'BEGIN { print (e - s) * 1000 }')")
  done
  printf '%s\n' "${ta[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f ", v[int((NR + 1) / 2)] }'
  printf '%s\n' "${tb[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f\n", v[int((NR + 1) / 2)] }'
}
api=http://127.0.0.1:7725
case $1 in
  status) pair "$2" "$3" status -- curl -s "$api/v1/is/login" "$api/open/v1/cmd/client/status" ;;
  version) pair "$2" "$3" version -- "$4" ;;
  keepalive)
    n=$2
    s=$EPOCHREALTIME
    conns=$(curl -s -o /dev/null -w '%{num_connects}\n' "$api/?n=[1-$n]" | awk '{ c += $1 } END { print c }')
    e=$EPOCHREALTIME
    ok=$(curl -s -o /dev/null -w '%{http_code}\n' "$api/?n=[1-$n]" | grep -c '^200$')
    awk -v s="$s" -v e="$e" -v n="$n" -v c="$conns" -v ok="$ok" 'BEGIN { printf "%.3f %d %d %d\n", (e - s) * 1000 / n, n / (e - s), c, ok }'
    ;;
  close)
    n=$2
    s=$EPOCHREALTIME
    curl -s -o /dev/null -H 'Connection: close' "$api/?n=[1-$n]"
    e=$EPOCHREALTIME
    awk -v s="$s" -v e="$e" -v n="$n" 'BEGIN { printf "%.3f %d\n", (e - s) * 1000 / n, n / (e - s) }'
    ;;
esac
SH
read -r ST_ORVEL ST_CURL < <(inns bash "$WORK/pairs.sh" status "$RUNS" "$ORVEL")
read -r VE_ORVEL VE_HELLO < <(inns bash "$WORK/pairs.sh" version "$RUNS" "$ORVEL" "$WORK/hello")
read -r KA_MS KA_RPS KA_CONNS KA_OK < <(inns bash "$WORK/pairs.sh" keepalive "$KA")
read -r CL_MS CL_RPS < <(inns bash "$WORK/pairs.sh" close "$((KA / 4))")

verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print ((v + 0 <= t + 0) ? "met" : "NOT met") }'; }
diffms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.2f", a - b }'; }
KIB=$((10 * 1024))

echo "orvel daemon in the lab (idle, no forwards): $ORVEL ($(readelf -l "$ORVEL" | grep -q INTERP && echo dynamic || echo static))"
printf '%-44s %-22s %-14s %s\n' "figure" "measured" "target" ""
printf '%-44s %-22s %-14s %s\n' "RSS online (已上线)" "$((RSS0 / 1024)).$(((RSS0 % 1024) * 10 / 1024)) MB ($RSS0 KiB)" "<= 10 MB" "$(verdict "$RSS0" "$KIB")"
printf '%-44s %-22s %-14s %s\n' "threads online" "$THR0" "<= 16" "$(verdict "$THR0" 16)"
printf '%-44s %-22s %-14s %s\n' "RSS after ${IDLE} s idle" "$((RSS1 / 1024)).$(((RSS1 % 1024) * 10 / 1024)) MB ($RSS1 KiB)" "<= 10 MB" "$(verdict "$RSS1" "$KIB")"
printf '%-44s %-22s %-14s %s\n' "threads after ${IDLE} s idle" "$THR1" "<= 16" "$(verdict "$THR1" 16)"
printf '%-44s %-22s %-14s %s\n' "CPU over ${IDLE} s idle, % of one core" "$CPU" "<= 0.5" "$(verdict "$CPU" 0.5)"
printf '%-44s %-22s %-14s %s\n' "orvel status - curl, same routes (ms)" "$(diffms "$ST_ORVEL" "$ST_CURL") ($ST_ORVEL vs $ST_CURL)" "<= +5" "$(verdict "$(diffms "$ST_ORVEL" "$ST_CURL")" 5)"
printf '%-44s %-22s %-14s %s\n' "orvel version - static hello (ms)" "$(diffms "$VE_ORVEL" "$VE_HELLO") ($VE_ORVEL vs $VE_HELLO)" "<= +3" "$(verdict "$(diffms "$VE_ORVEL" "$VE_HELLO")" 3)"
printf '%-44s %-22s %-14s %s\n' "API, one kept-alive connection (ms/request)" "$KA_MS ($KA_RPS req/s)" "< 1" "$(verdict "$KA_MS" 0.999)"
printf '%-44s %-22s\n' "  connections used, 200 answers" "$KA_CONNS, $KA_OK of $KA"
printf '%-44s %-22s\n' "API, connection per request (ms/request)" "$CL_MS ($CL_RPS req/s)"
printf '%-44s %-22s\n' "  of it anonymous / file-backed / PSS" "$ANON0 / $FILE0 / $PSS0 KiB"
printf '%-44s %-22s\n' "  anonymous after ${IDLE} s idle" "$ANON1 KiB"
echo "threads online: $NAMES0"
echo "(CLI figures: median wall time of $RUNS alternating runs each, started from one shell in the namespace)"
