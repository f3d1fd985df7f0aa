#!/usr/bin/env bash
# Relay benchmark on loopback, in one run: direct vs our relay (relay-bench) vs socat, haproxy
# (splice forced), rinetd and nginx stream.
#   TCP bulk, 1 and 8 streams (iperf3)                       Mbit/s
#   HTTP keep-alive and connection-per-request to nginx (wrk) requests/s and p99
#   UDP round trips, 1 client, 32 in flight, 64 bytes         round trips/s
#   UDP loss at a fixed 20000 datagrams/s                      %
#   our relay only: RSS per idle TCP connection, and the 257th connection refused
#   our relay only: 1,000 UDP clients at once (udp-many through relay-bench --max-conns 2000):
#     answers, relay threads, RSS per session
#   CPU per request (relay CPU time / requests) beside each HTTP and UDP rate
#   HTTP requests/s and p99 against 1, 8, 64 and 256 clients, as a table and a picture
#     (gnuplot SVG) in BENCH_OUT
# Each figure is printed with its ratio to direct. Every server is started here, stopped by its
# PID, and every client run is bounded by `timeout`.
#
# Environment: BUILD_DIR (default build), BENCH_SECONDS (default 3), BENCH_ROUNDS (default 3;
# each figure is the median of the rounds), BENCH_SWEEP_ROUNDS (default 1, rounds of the client
# sweep), BENCH_OUT (default BUILD_DIR/bench: relay.txt and relay-clients.svg), BENCH_PORT_BASE
# (default 21000; ports BASE..BASE+49 are used, below the kernel's ephemeral range).
# Tools: iperf3 socat haproxy rinetd nginx libnginx-mod-stream wrk gnuplot
# (scripts/setup-deps --bench).
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
DUR=${BENCH_SECONDS:-3}
ROUNDS=${BENCH_ROUNDS:-3}
SWEEP_ROUNDS=${BENCH_SWEEP_ROUNDS:-1}
OUT=${BENCH_OUT:-$BUILD/bench}
BASE=${BENCH_PORT_BASE:-21000}
BOUND=$((DUR + 20))  # upper bound of any single client run, seconds

for b in relay-bench udp-echo udp-rtt tcp-hold udp-many; do
  if [ ! -x "$BUILD/$b" ]; then
    echo "relay.sh: $BUILD/$b is missing; build first (cmake --build $BUILD)" >&2
    exit 1
  fi
done
RANGE=$(cat /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo "32768 60999")
if [ "$BASE" -ge "$(echo "$RANGE" | awk '{print $1}')" ] && [ "$BASE" -le "$(echo "$RANGE" | awk '{print $2}')" ]; then
  echo "relay.sh: BENCH_PORT_BASE $BASE lies in the ephemeral range $RANGE" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/relay-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME CMD...: a server in the background, output to $WORK/NAME.log; its PID is kept.
start() {
  local name=$1
  shift
  "$@" </dev/null >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  LAST_PID=$!
}
stop_pid() {
  kill "$1" 2>/dev/null
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null
}
have() { command -v "$1" >/dev/null 2>&1; }
wait_port() {  # wait_port PORT: until something listens on TCP PORT (max 5 s); no probe connection
  for _ in $(seq 50); do
    [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  echo "relay.sh: nothing listens on $1; server logs:" >&2
  tail -n 5 "$WORK"/*.log >&2
  return 1
}

# Ports.
P_IPERF=$BASE; P_HTTP=$((BASE + 1)); P_UDP=$((BASE + 2))
P_TCP_ORVEL=$((BASE + 10)); P_TCP_SOCAT=$((BASE + 11)); P_TCP_HAPROXY=$((BASE + 12)); P_TCP_RINETD=$((BASE + 13)); P_TCP_NGINX=$((BASE + 14))
P_HTTP_ORVEL=$((BASE + 20)); P_HTTP_SOCAT=$((BASE + 21)); P_HTTP_HAPROXY=$((BASE + 22)); P_HTTP_RINETD=$((BASE + 23)); P_HTTP_NGINX=$((BASE + 24))
P_UDP_ORVEL=$((BASE + 30)); P_UDP_SOCAT=$((BASE + 31)); P_UDP_RINETD=$((BASE + 33)); P_UDP_NGINX=$((BASE + 34))
P_HOLD=$((BASE + 40)); P_HOLD_RELAY=$((BASE + 41)); P_LIMIT_RELAY=$((BASE + 42)); P_MANY_RELAY=$((BASE + 43))

TOOLS="direct orvel socat haproxy rinetd nginx"
declare -A TCP_PORT=([direct]=$P_IPERF [orvel]=$P_TCP_ORVEL [socat]=$P_TCP_SOCAT [haproxy]=$P_TCP_HAPROXY [rinetd]=$P_TCP_RINETD [nginx]=$P_TCP_NGINX)
declare -A HTTP_PORT=([direct]=$P_HTTP [orvel]=$P_HTTP_ORVEL [socat]=$P_HTTP_SOCAT [haproxy]=$P_HTTP_HAPROXY [rinetd]=$P_HTTP_RINETD [nginx]=$P_HTTP_NGINX)
declare -A UDP_PORT=([direct]=$P_UDP [orvel]=$P_UDP_ORVEL [socat]=$P_UDP_SOCAT [rinetd]=$P_UDP_RINETD [nginx]=$P_UDP_NGINX)
declare -A AVAILABLE=([direct]=1 [orvel]=1)

# --- targets ---------------------------------------------------------------------------------
have iperf3 || { echo "relay.sh: iperf3 is required" >&2; exit 1; }
have wrk || { echo "relay.sh: wrk is required" >&2; exit 1; }
have nginx || { echo "relay.sh: nginx is required (HTTP target)" >&2; exit 1; }
start iperf3 iperf3 -s -p "$P_IPERF"
start udp-echo "$BUILD/udp-echo" "$P_UDP"
start tcp-hold "$BUILD/tcp-hold" serve "$P_HOLD"

mkdir -p "$WORK/web/html" "$WORK/stream"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/web/html/index.html"
cat >"$WORK/web/nginx.conf" <<EOF
user root;
worker_processes 2;
pid $WORK/web/nginx.pid;
error_log $WORK/web/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/web/tmp;
  proxy_temp_path $WORK/web/tmp;
  fastcgi_temp_path $WORK/web/tmp;
  uwsgi_temp_path $WORK/web/tmp;
  scgi_temp_path $WORK/web/tmp;
  server {
    listen 127.0.0.1:$P_HTTP reuseport;
    root $WORK/web/html;
  }
}
EOF
start nginx-web nginx -p "$WORK/web" -c "$WORK/web/nginx.conf" -g "daemon off;"

# --- relays ----------------------------------------------------------------------------------
start orvel-tcp "$BUILD/relay-bench" tcp "$P_TCP_ORVEL" "127.0.0.1:$P_IPERF"
# The processes whose CPU time each relay's HTTP and UDP figures are divided by.
declare -A HTTP_PIDS UDP_PIDS
start orvel-http "$BUILD/relay-bench" tcp "$P_HTTP_ORVEL" "127.0.0.1:$P_HTTP"
HTTP_PIDS[orvel]=$LAST_PID
start orvel-udp "$BUILD/relay-bench" udp "$P_UDP_ORVEL" "127.0.0.1:$P_UDP"
UDP_PIDS[orvel]=$LAST_PID

if have socat; then
  AVAILABLE[socat]=1
  start socat-tcp socat "TCP-LISTEN:$P_TCP_SOCAT,bind=127.0.0.1,fork,reuseaddr,backlog=4096" "TCP:127.0.0.1:$P_IPERF"
  start socat-http socat "TCP-LISTEN:$P_HTTP_SOCAT,bind=127.0.0.1,fork,reuseaddr,backlog=4096" "TCP:127.0.0.1:$P_HTTP"
  HTTP_PIDS[socat]=$LAST_PID
  start socat-udp socat -T 30 "UDP-LISTEN:$P_UDP_SOCAT,bind=127.0.0.1,fork,reuseaddr" "UDP:127.0.0.1:$P_UDP"
  UDP_PIDS[socat]=$LAST_PID
fi
if have haproxy; then
  AVAILABLE[haproxy]=1
  cat >"$WORK/haproxy.cfg" <<EOF
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  option splice-request
  option splice-response
listen tcpbulk
  bind 127.0.0.1:$P_TCP_HAPROXY
  server s1 127.0.0.1:$P_IPERF
listen http
  bind 127.0.0.1:$P_HTTP_HAPROXY
  server s1 127.0.0.1:$P_HTTP
EOF
  start haproxy haproxy -db -f "$WORK/haproxy.cfg"
  HTTP_PIDS[haproxy]=$LAST_PID
fi
if have rinetd; then
  AVAILABLE[rinetd]=1
  # UDP in an instance of its own: Debian 12's rinetd (0.73) answers no UDP here and opens a
  # socket per datagram until it runs out of descriptors, which must not take its TCP down.
  cat >"$WORK/rinetd.conf" <<EOF
127.0.0.1 $P_TCP_RINETD 127.0.0.1 $P_IPERF
127.0.0.1 $P_HTTP_RINETD 127.0.0.1 $P_HTTP
EOF
  cat >"$WORK/rinetd-udp.conf" <<EOF
127.0.0.1 $P_UDP_RINETD/udp 127.0.0.1 $P_UDP/udp
EOF
  start rinetd rinetd -f -c "$WORK/rinetd.conf"
  HTTP_PIDS[rinetd]=$LAST_PID
  start rinetd-udp rinetd -f -c "$WORK/rinetd-udp.conf"
  UDP_PIDS[rinetd]=$LAST_PID
fi
STREAM_MODULE=/usr/lib/nginx/modules/ngx_stream_module.so
if [ -f "$STREAM_MODULE" ]; then
  AVAILABLE[nginx]=1
  cat >"$WORK/stream/nginx.conf" <<EOF
load_module $STREAM_MODULE;
user root;
worker_processes 2;
pid $WORK/stream/nginx.pid;
error_log $WORK/stream/error.log;
events { worker_connections 8192; }
stream {
  server { listen 127.0.0.1:$P_TCP_NGINX; proxy_pass 127.0.0.1:$P_IPERF; }
  server { listen 127.0.0.1:$P_HTTP_NGINX; proxy_pass 127.0.0.1:$P_HTTP; }
  server { listen 127.0.0.1:$P_UDP_NGINX udp; proxy_pass 127.0.0.1:$P_UDP; proxy_timeout 30s; }
}
EOF
  start nginx-stream nginx -p "$WORK/stream" -c "$WORK/stream/nginx.conf" -g "daemon off;"
  HTTP_PIDS[nginx]=$LAST_PID  # the master; its workers are counted as its children
  UDP_PIDS[nginx]=$LAST_PID
fi

for t in $TOOLS; do
  [ -n "${AVAILABLE[$t]:-}" ] || continue
  wait_port "${TCP_PORT[$t]}" || exit 1
  wait_port "${HTTP_PORT[$t]}" || exit 1
done
wait_port "$P_HOLD" || exit 1

# --- measurements ----------------------------------------------------------------------------
declare -A R  # R[metric/tool] = value

iperf_mbps() {  # iperf_mbps PORT STREAMS
  timeout "$BOUND" iperf3 -c 127.0.0.1 -p "$1" -P "$2" -t "$DUR" -f m 2>&1 |
    awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") v = $(i - 1) } END { print (v == "" ? "-" : v) }'
}
# wrk_run PORT [extra wrk args]: prints "REQ_PER_S P99_MS"; WRK_CONNS clients (default 32)
wrk_run() {
  local port=$1 conns=${WRK_CONNS:-32}
  shift
  timeout "$BOUND" wrk -t"$((conns < 2 ? 1 : 2))" -c"$conns" -d"${DUR}s" --latency "$@" "http://127.0.0.1:$port/index.html" 2>&1 |
    awk '
      function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
      /Requests\/sec:/ { rps = $2 }
      $1 == "99%" { p99 = ms($2) }
      /Non-2xx|Socket errors/ { err = err " " $0 }
      END { printf "%s %s\n", (rps == "" ? "-" : rps), (p99 == "" ? "-" : p99) }'
}

add() { R[$1]="${R[$1]:-} $2"; }  # add KEY VALUE: one more sample
HZ=$(getconf CLK_TCK)
ticks() {  # ticks PID...: CPU time (user + system, own and reaped children's) of each and its children
  local sum=0 p c
  for p in "$@"; do
    for c in "$p" $(pgrep -P "$p"); do
      # Fields after the command name, which is in parentheses: utime is the 12th.
      [ -r "/proc/$c/stat" ] && sum=$((sum + $(sed 's/^.*) //' "/proc/$c/stat" | awk '{ print $12 + $13 + $14 + $15 }')))
    done
  done
  echo "$sum"
}
per_req() {  # per_req TICKS RATE: microseconds of CPU per request over one run
  awk -v t="$1" -v r="$2" -v d="$DUR" -v hz="$HZ" 'BEGIN { if (r == "-" || r == "" || r + 0 == 0) print "-"; else printf "%.1f", t * 1e6 / hz / (r * d) }'
}
# http_run TOOL KEY [wrk args]: rate and p99 under KEY, and CPU per request under KEY"cpu"
http_run() {
  local t=$1 key=$2 c0 c1 rps p99
  shift 2
  # shellcheck disable=SC2086
  c0=$(ticks ${HTTP_PIDS[$t]:-})
  read -r rps p99 < <(wrk_run "${HTTP_PORT[$t]}" "$@")
  # shellcheck disable=SC2086
  c1=$(ticks ${HTTP_PIDS[$t]:-})
  add "$key/$t" "$rps"
  add "${key}99/$t" "$p99"
  [ -n "${HTTP_PIDS[$t]:-}" ] && add "${key}cpu/$t" "$(per_req $((c1 - c0)) "$rps")"
}
median() {  # median SAMPLES...: the middle value ("-" samples ignored)
  printf '%s\n' "$@" | grep -v '^-$' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'
}

echo "relay.sh: ${DUR}s per run, $ROUNDS rounds (median); tools: $(for t in $TOOLS; do [ -n "${AVAILABLE[$t]:-}" ] && printf '%s ' "$t"; done)" >&2
# Rounds go over all tools in turn, so a burst of load elsewhere on the host hits every tool
# alike instead of one of them.
for round in $(seq "$ROUNDS"); do
  for t in $TOOLS; do
    [ -n "${AVAILABLE[$t]:-}" ] || continue
    echo "relay.sh: round $round: $t" >&2
    add "tcp1/$t" "$(iperf_mbps "${TCP_PORT[$t]}" 1)"
    add "tcp8/$t" "$(iperf_mbps "${TCP_PORT[$t]}" 8)"
    http_run "$t" ka
    http_run "$t" cpr -H "Connection: close"
    if [ -n "${UDP_PORT[$t]:-}" ]; then
      # shellcheck disable=SC2086
      c0=$(ticks ${UDP_PIDS[$t]:-})
      rtt=$(timeout "$BOUND" "$BUILD/udp-rtt" window "${UDP_PORT[$t]}" "$DUR" 32 64 | sed -n 's/.*rtt_per_s=\([0-9]*\).*/\1/p')
      # shellcheck disable=SC2086
      c1=$(ticks ${UDP_PIDS[$t]:-})
      add "udp/$t" "${rtt:--}"
      [ -n "${UDP_PIDS[$t]:-}" ] && add "udpcpu/$t" "$(per_req $((c1 - c0)) "${rtt:--}")"
      add "loss/$t" "$(timeout "$BOUND" "$BUILD/udp-rtt" rate "${UDP_PORT[$t]}" "$DUR" 20000 64 | sed -n 's/.*loss_pct=\([0-9.]*\).*/\1/p')"
    fi
  done
done
# How the cost grows with the number of clients: rate and p99 at each count, for the picture.
SWEEP="1 8 64 256"
for round in $(seq "$SWEEP_ROUNDS"); do
  for c in $SWEEP; do
    for t in $TOOLS; do
      [ -n "${AVAILABLE[$t]:-}" ] || continue
      echo "relay.sh: $c clients, round $round: $t" >&2
      WRK_CONNS=$c http_run "$t" "ska$c"
      WRK_CONNS=$c http_run "$t" "scpr$c" -H "Connection: close"
    done
  done
done
for key in "${!R[@]}"; do
  # shellcheck disable=SC2086
  R[$key]=$(median ${R[$key]})
done

# Our relay only: memory per idle connection, and the per-relay limit.
start orvel-hold "$BUILD/relay-bench" --max-conns 1000 tcp "$P_HOLD_RELAY" "127.0.0.1:$P_HOLD"
HOLD_RELAY=$LAST_PID
wait_port "$P_HOLD_RELAY" || exit 1
sleep 0.5
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
RSS_BEFORE=$(rss_kib "$HOLD_RELAY")
timeout "$BOUND" "$BUILD/tcp-hold" open "$P_HOLD_RELAY" 1000 4 >"$WORK/hold.out" 2>&1 &
HOLD_CLIENT=$!
PIDS+=($HOLD_CLIENT)
sleep 2.5
RSS_AFTER=$(rss_kib "$HOLD_RELAY")
wait "$HOLD_CLIENT"
IDLE_OPEN=$(sed -n 's/^open=//p' "$WORK/hold.out")
stop_pid "$HOLD_RELAY"

start orvel-limit "$BUILD/relay-bench" --log-level 3 tcp "$P_LIMIT_RELAY" "127.0.0.1:$P_HOLD"
LIMIT_RELAY=$LAST_PID
wait_port "$P_LIMIT_RELAY" || exit 1
LIMIT_OUT=$(timeout "$BOUND" "$BUILD/tcp-hold" open "$P_LIMIT_RELAY" 257 2)
stop_pid "$LIMIT_RELAY"
LIMIT_REFUSED=$(echo "$LIMIT_OUT" | sed -n 's/^closed_by_peer=//p')
LIMIT_WARNED=$(grep -c '超出单端口TCP最大连接数\[256\]限制' "$WORK/orvel-limit.log")

# Our relay only: 1,000 UDP clients at once, each with a session of its own, held while the
# relay is measured. RSS per session counts only memory of the process: the sockets' buffers
# are kernel memory and not in it.
MANY_CLIENTS=1000
start orvel-many "$BUILD/relay-bench" --max-conns 2000 udp "$P_MANY_RELAY" "127.0.0.1:$P_UDP"
MANY_RELAY=$LAST_PID
for _ in $(seq 50); do
  [ -n "$(ss -Hlun "sport = :$P_MANY_RELAY" 2>/dev/null)" ] && break
  sleep 0.1
done
sleep 0.5
MANY_RSS_BEFORE=$(rss_kib "$MANY_RELAY")
timeout "$BOUND" "$BUILD/udp-many" "$P_MANY_RELAY" "$MANY_CLIENTS" 4 >"$WORK/many.out" 2>&1 &
MANY_CLIENT=$!
PIDS+=($MANY_CLIENT)
for _ in $(seq 150); do
  grep -q ready "$WORK/many.out" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5
MANY_RSS_AFTER=$(rss_kib "$MANY_RELAY")
MANY_THREADS=$(ls "/proc/$MANY_RELAY/task" 2>/dev/null | wc -l)
wait "$MANY_CLIENT"
MANY_ANSWERED=$(sed -n 's/^answered=\([0-9]*\).*/\1/p' "$WORK/many.out")
stop_pid "$MANY_RELAY"

# --- report ----------------------------------------------------------------------------------
mkdir -p "$OUT"
exec > >(tee "$OUT/relay.txt")
ratio() {  # ratio VALUE DIRECT
  awk -v v="$1" -v d="$2" 'BEGIN { if (v == "-" || v == "" || d == "-" || d == "" || d == 0) print "-"; else printf "%.2f", v / d }'
}
row() {  # row TITLE METRIC [noratio]
  printf '%-34s' "$1"
  local direct=${R[$2/direct]:-}
  for t in $TOOLS; do
    local v=${R[$2/$t]:-}
    if [ -z "${AVAILABLE[$t]:-}" ] || [ -z "$v" ]; then
      printf '%20s' "n/a"
    elif [ "${3:-}" = noratio ] || [ "$t" = direct ]; then
      printf '%20s' "$v"
    else
      printf '%20s' "$v ($(ratio "$v" "$direct"))"
    fi
  done
  printf '\n'
}
echo
printf '%-34s' "loopback, median of $ROUNDS x ${DUR}s"
for t in $TOOLS; do printf '%20s' "$t"; done
printf '\n'
row "TCP 1 stream Mbit/s" tcp1
row "TCP 8 streams Mbit/s" tcp8
row "HTTP keep-alive req/s" ka
row "HTTP keep-alive p99 ms" ka99
row "HTTP conn-per-request req/s" cpr
row "HTTP conn-per-request p99 ms" cpr99
row "UDP round trips/s (32 in flight)" udp
row "UDP loss % at 20000 dgram/s" loss noratio
row "keep-alive CPU us per request" kacpu noratio
row "conn-per-request CPU us per request" cprcpu noratio
row "UDP CPU us per round trip" udpcpu noratio
echo "(figure (ratio to direct); n/a: tool missing or no such mode)"
echo
# Our relay against the best anchor (the other relays) for the figures with a target.
best_anchor() {  # best_anchor METRIC max|min: "VALUE TOOL" of the best other relay
  for t in $TOOLS; do
    [ "$t" = direct ] || [ "$t" = orvel ] && continue
    local v=${R[$1/$t]:-}
    # A zero is a tool that moved nothing in this mode (a failed run), not a best latency.
    [ -n "${AVAILABLE[$t]:-}" ] && [ -n "$v" ] && [ "$v" != "-" ] &&
      awk -v x="$v" 'BEGIN { exit !(x + 0 > 0) }' && echo "$v $t"
  done | sort -g -k1 | { if [ "$2" = max ]; then tail -n 1; else head -n 1; fi; }
}
target_row() {  # target_row TITLE METRIC max|min: higher or lower is better
  read -r av at < <(best_anchor "$2" "$3")
  local v=${R[$2/orvel]:--}
  if [ -z "${av:-}" ] || [ "$v" = "-" ]; then
    printf 'orvel %-30s %s (no anchor)\n' "$1" "$v"
    return
  fi
  awk -v t="$1" -v v="$v" -v a="$av" -v n="$at" -v d="$3" 'BEGIN {
    met = (d == "max") ? (v >= a) : (v <= a)
    printf "orvel %-30s %s against best anchor %s %s: %.2fx (%s)\n", t, v, n, a, v / a, met ? "met" : "not met" }'
}
target_row "HTTP conn-per-request req/s" cpr max
target_row "HTTP conn-per-request p99 ms" cpr99 min
target_row "HTTP keep-alive req/s" ka max
target_row "HTTP keep-alive p99 ms" ka99 min
target_row "UDP round trips/s" udp max
target_row "keep-alive CPU us per request" kacpu min
target_row "conn-per-request CPU us per request" cprcpu min
target_row "UDP CPU us per round trip" udpcpu min
echo
if [ -n "$RSS_BEFORE" ] && [ -n "$RSS_AFTER" ] && [ -n "$IDLE_OPEN" ] && [ "$IDLE_OPEN" -gt 0 ]; then
  awk -v b="$RSS_BEFORE" -v a="$RSS_AFTER" -v n="$IDLE_OPEN" \
    'BEGIN { printf "orvel idle TCP: %d connections, RSS %d KiB -> %d KiB, %.1f KiB per connection (target < 32)\n", n, b, a, (a - b) / n }'
fi
if [ -n "$MANY_RSS_BEFORE" ] && [ -n "$MANY_RSS_AFTER" ] && [ -n "$MANY_ANSWERED" ]; then
  awk -v b="$MANY_RSS_BEFORE" -v a="$MANY_RSS_AFTER" -v n="$MANY_CLIENTS" -v ans="$MANY_ANSWERED" -v t="$MANY_THREADS" \
    'BEGIN { printf "orvel UDP %d clients at once: %d answered (want all), %d relay threads (target <= 16), RSS %d KiB -> %d KiB, %.2f KiB per session (target < 4)\n", n, ans, t, b, a, (a - b) / n }'
else
  echo "orvel UDP $MANY_CLIENTS clients at once: no figure (driver said: $(tail -n 3 "$WORK/many.out" 2>/dev/null | tr '\n' ' '))"
fi
echo "orvel per-relay limit: 257 connections opened, ${LIMIT_REFUSED:-?} closed by the relay, warning logged ${LIMIT_WARNED:-0} time(s) (want 1 and 1)"

# --- clients sweep: table and picture -----------------------------------------------------------
echo
printf '%-34s' "clients: req/s, p99 ms"
for t in $TOOLS; do printf '%22s' "$t"; done
printf '\n'
PLOTTED=""
for t in $TOOLS; do [ -n "${AVAILABLE[$t]:-}" ] && PLOTTED="$PLOTTED $t"; done
for mode in ska scpr; do
  title=keep-alive
  [ "$mode" = scpr ] && title=conn-per-request
  : >"$OUT/relay-$mode.dat"
  for c in $SWEEP; do
    printf '%-34s' "$title, $c"
    line="$c"
    for t in $TOOLS; do
      printf '%22s' "${R[$mode$c/$t]:--}, ${R[$mode${c}99/$t]:--}"
    done
    for t in $PLOTTED; do line="$line ${R[$mode$c/$t]:--} ${R[$mode${c}99/$t]:--}"; done
    printf '\n'
    echo "$line" >>"$OUT/relay-$mode.dat"
  done
done
if have gnuplot; then
  # shellcheck disable=SC2086
  set -- $PLOTTED
  gnuplot <<EOF
set terminal svg size 1200,800 dynamic font "sans,11"
set output "$OUT/relay-clients.svg"
set datafile missing "-"
set logscale x 2
set xtics ("1" 1, "8" 8, "64" 64, "256" 256)
set xlabel "concurrent clients"
set key top left
set grid
tools = "$PLOTTED"
set multiplot layout 2,2 title "HTTP through each relay to nginx on loopback (${DUR} s per point)"
set title "keep-alive: requests/s"
plot for [i=1:words(tools)] "$OUT/relay-ska.dat" using 1:(column(2*i)) with linespoints title word(tools, i)
set title "keep-alive: p99 latency, ms"
set logscale y
plot for [i=1:words(tools)] "$OUT/relay-ska.dat" using 1:(column(2*i+1)) with linespoints title word(tools, i)
unset logscale y
set title "connection per request: requests/s"
plot for [i=1:words(tools)] "$OUT/relay-scpr.dat" using 1:(column(2*i)) with linespoints title word(tools, i)
set title "connection per request: p99 latency, ms"
set logscale y
plot for [i=1:words(tools)] "$OUT/relay-scpr.dat" using 1:(column(2*i+1)) with linespoints title word(tools, i)
unset multiplot
EOF
  echo "picture: $OUT/relay-clients.svg (table: $OUT/relay.txt)"
else
  echo "no picture: gnuplot is missing (scripts/setup-deps --bench)"
fi
