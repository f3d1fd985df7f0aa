#!/usr/bin/env bash
# The release tarball in a root file system without any C library (a static busybox, the
# resolver files and a CA bundle at the CentOS path), inside a network namespace: the daemon
# logs in to the lab cloud by host name over HTTPS (dnsmasq and a TLS front in a neighbour
# namespace, a CA made here), reaches "已上线" with the static test core, and `orvel status`
# inside the root says so. Then, without the bundle, the log names the places looked at.
# Usage: chroot.sh <release build dir> <dist dir> <dev build dir with devcloud>
set -euo pipefail
RELEASE=$1 DIST=$2 DEV=$3
. "$(dirname "$0")/lib.sh"

ID=$$
NS_C="orvel-rel-client-$ID" NS_L="orvel-rel-cloud-$ID"
WORK=$(mktemp -d /tmp/orvel-release.XXXXXX)
ROOT="$WORK/root"
PIDS=()
MOUNTS=()

cleanup() {
  set +e
  if [ -n "${DAEMON_PID:-}" ]; then
    kill -TERM "$DAEMON_PID" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$DAEMON_PID" 2>/dev/null
  fi
  if [ -f "$ROOT/tmp/core.json" ]; then
    CORE_PID=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$ROOT/tmp/core.json")
    [ -n "$CORE_PID" ] && kill -KILL "$CORE_PID" 2>/dev/null
  fi
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for ((i=${#MOUNTS[@]}-1; i>=0; i--)); do umount -l "${MOUNTS[$i]}" 2>/dev/null; done
  ip netns del "$NS_C" 2>/dev/null
  ip netns del "$NS_L" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

TARBALL=$(ls "$DIST"/orvel-*-linux-amd64.tar.gz | head -1)
[ -f "$TARBALL" ] || fail "no tarball in $DIST"

# --- the root: busybox, resolver files, nothing of a C library
mkdir -p "$ROOT"/{bin,etc,proc,dev,sys,tmp,opt,etc/pki/tls/certs}
cp /bin/busybox "$ROOT/bin/busybox"
for a in sh ls cat echo sleep ip ps; do ln -s busybox "$ROOT/bin/$a"; done
tar -C "$ROOT/opt" -xzf "$TARBALL"
mv "$ROOT"/opt/orvel-*-linux-amd64 "$ROOT/opt/orvel"
cp "$RELEASE/linux_amd64_orvel" "$ROOT/opt/orvel/lib/linux_amd64_orvel"
printf 'nameserver 10.88.9.1\n' > "$ROOT/etc/resolv.conf"
printf '127.0.0.1 localhost\n' > "$ROOT/etc/hosts"
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$ROOT/etc/passwd"
if find "$ROOT" -name 'ld-*.so*' -o -name 'libc.so*' -o -name 'libc-*' | grep -q .; then
  fail "the root holds a C library"
fi
for f in "$ROOT/opt/orvel/orvel" "$ROOT/opt/orvel/lib/orvel-service_linux_amd64" "$ROOT/opt/orvel/lib/linux_amd64_orvel"; do
  readelf -l "$f" | grep -q INTERP && fail "$f has a program interpreter"
  readelf -d "$f" | grep -q NEEDED && fail "$f needs a shared library"
done
pass "the root holds busybox and the static programs only"

# --- a test CA and the cloud's certificate for cloud.orvel.test
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvel Release Test CA" \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=cloud.orvel.test" \
  -keyout "$WORK/cloud.key" -out "$WORK/cloud.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:cloud.orvel.test\n' > "$WORK/ext.cnf"
openssl x509 -req -in "$WORK/cloud.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial \
  -days 2 -extfile "$WORK/ext.cnf" -out "$WORK/cloud.pem" >/dev/null 2>&1
cat "$WORK/cloud.pem" "$WORK/cloud.key" > "$WORK/cloud-full.pem"
cp "$WORK/ca.pem" "$ROOT/etc/pki/tls/certs/ca-bundle.crt"

# --- two namespaces: the client (the root runs here) and the lab cloud
ip netns add "$NS_C"; ip netns add "$NS_L"
ip -n "$NS_C" link set lo up; ip -n "$NS_L" link set lo up
ip link add "rc$ID" netns "$NS_C" type veth peer name "rl$ID" netns "$NS_L"
ip -n "$NS_C" addr add 10.88.9.2/24 dev "rc$ID"; ip -n "$NS_C" link set "rc$ID" up
ip -n "$NS_L" addr add 10.88.9.1/24 dev "rl$ID"; ip -n "$NS_L" link set "rl$ID" up
ip -n "$NS_C" route add default via 10.88.9.1

lab_state > "$WORK/state.json"
ip netns exec "$NS_L" "$DEV/devcloud" --listen 127.0.0.1:18080 --state "$WORK/state.json" \
  </dev/null >"$WORK/devcloud.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NS_L" socat "OPENSSL-LISTEN:443,bind=10.88.9.1,reuseaddr,fork,cert=$WORK/cloud-full.pem,verify=0" \
  TCP:127.0.0.1:18080 </dev/null >"$WORK/socat.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NS_L" dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-daemon \
  --listen-address=10.88.9.1 --bind-interfaces --address=/cloud.orvel.test/10.88.9.1 \
  --pid-file= --user=root </dev/null >"$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)
wait_for 50 grep -q . "$WORK/devcloud.log" || fail "devcloud did not start"
wait_for 50 ip netns exec "$NS_L" sh -c "ss -ltn | grep -q '10.88.9.1:443'" || fail "the TLS front did not start"
wait_for 50 ip netns exec "$NS_L" sh -c "ss -lun | grep -q '10.88.9.1:53'" || fail "dnsmasq did not start"

mount -t proc proc "$ROOT/proc"; MOUNTS+=("$ROOT/proc")
mount --rbind /dev "$ROOT/dev"; mount --make-rslave "$ROOT/dev"; MOUNTS+=("$ROOT/dev")
mount -t sysfs sysfs "$ROOT/sys" 2>/dev/null && MOUNTS+=("$ROOT/sys") || true

CHROOT=$(command -v chroot)
# Only what a host gives a service: a PATH inside the root, the lab's cloud address.
inroot() {
  ip netns exec "$NS_C" env -i PATH=/bin ORVEL_API_URL=https://cloud.orvel.test \
    FAKECORE_RECORD=/tmp/core.json "$CHROOT" "$ROOT" "$@"
}

out=$(inroot /opt/orvel/orvel start 2>&1) || true
echo "$out"
DAEMON_PID=$(echo "$out" | sed -n 's/.*启动成功 \[ \([0-9]*\) \].*/\1/p')
[ -n "$DAEMON_PID" ] || fail "the daemon did not start in the root"
wait_for 100 sh -c "! ip netns exec $NS_C $CHROOT $ROOT /opt/orvel/orvel status | grep -q 没有运行" \
  || fail "the daemon does not answer in the root"
printf 'demo\ndemo-pass\n' | inroot /opt/orvel/orvel login
wait_for 300 sh -c "ip netns exec $NS_C $CHROOT $ROOT /opt/orvel/orvel status | grep -q 已上线" || {
  inroot /opt/orvel/orvel status; tail -n 40 "$ROOT/opt/orvel/res/orvel.log"; fail "not online"; }
status=$(inroot /opt/orvel/orvel status)
echo "$status"
echo "$status" | grep -q 已上线 || fail "orvel status does not say 已上线"
pass "logged in by host name over HTTPS and online in a root without a C library"

# --- without a CA bundle: the login fails and the log says which places were looked at
inroot /opt/orvel/orvel stop >/dev/null 2>&1 || true
for _ in $(seq 100); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
DAEMON_PID=""
rm -f "$ROOT/etc/pki/tls/certs/ca-bundle.crt" "$ROOT/opt/orvel/res/orvel.log"
out=$(inroot /opt/orvel/orvel start 2>&1) || true
DAEMON_PID=$(echo "$out" | sed -n 's/.*启动成功 \[ \([0-9]*\) \].*/\1/p')
[ -n "$DAEMON_PID" ] || fail "the daemon did not start again"
wait_for 100 sh -c "! ip netns exec $NS_C $CHROOT $ROOT /opt/orvel/orvel status | grep -q 没有运行" || fail "no answer"
printf 'demo\ndemo-pass\n' | inroot /opt/orvel/orvel login || true
wait_for 100 grep -q '/etc/pki/tls/certs/ca-bundle.crt' "$ROOT/opt/orvel/res/orvel.log" || {
  tail -n 30 "$ROOT/opt/orvel/res/orvel.log"; fail "no clear error about the missing CA bundle"; }
grep -m1 'ca-bundle.crt' "$ROOT/opt/orvel/res/orvel.log"
inroot /opt/orvel/orvel status | grep -q 已上线 && fail "online without a CA bundle"
pass "a missing CA bundle is a clear error"
