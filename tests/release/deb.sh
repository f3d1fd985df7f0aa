#!/usr/bin/env bash
# The .deb as a package: lintian and shellcheck on it, then installed into a root of its own
# (dpkg --root, maintainer scripts run there with a static busybox, no network), `orvel
# version` from PATH, a removal that keeps only the credentials and logs, and a purge that
# leaves the root exactly as it was.
# Usage: deb.sh <dist dir>
set -euo pipefail
DIST=$1
. "$(dirname "$0")/lib.sh"

DEB=$(ls "$DIST"/orvel_*_amd64.deb | head -1)
[ -f "$DEB" ] || fail "no .deb in $DIST"
WORK=$(mktemp -d /tmp/orvel-deb.XXXXXX)
ROOT="$WORK/root"
MOUNTS=()
cleanup() {
  for ((i=${#MOUNTS[@]}-1; i>=0; i--)); do umount -l "${MOUNTS[$i]}" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- the package itself
dpkg-deb -e "$DEB" "$WORK/control"
for s in postinst prerm postrm; do
  sh -n "$WORK/control/$s" || fail "$s does not parse"
  shellcheck -s sh "$WORK/control/$s" || fail "shellcheck finds fault with $s"
done
pass "maintainer scripts pass sh -n and shellcheck"
if ! lintian --fail-on error "$DEB" > "$WORK/lintian.txt" 2>&1; then
  cat "$WORK/lintian.txt"; fail "lintian reports errors"
fi
cat "$WORK/lintian.txt"
pass "lintian reports no error"
grep -q '^Depends:' "$WORK/control/control" && fail "the package depends on something"

# --- a root with a shell for the maintainer scripts and an empty dpkg database
mkdir -p "$ROOT"/{bin,tmp,proc,dev,var/lib/dpkg/info,var/lib/dpkg/updates,etc}
cp /bin/busybox "$ROOT/bin/busybox"
for a in sh rm rmdir ls cat echo sleep; do ln -s busybox "$ROOT/bin/$a"; done
: > "$ROOT/var/lib/dpkg/status"; : > "$ROOT/var/lib/dpkg/available"
snapshot() { (cd "$ROOT" && find . \( -path ./var/lib/dpkg -o -path ./proc -o -path ./dev \) -prune -o -print | sort); }
snapshot > "$WORK/before"
# As on any host: /proc (the program finds itself through it) and /dev.
mount -t proc proc "$ROOT/proc"; MOUNTS+=("$ROOT/proc")
mount --rbind /dev "$ROOT/dev"; mount --make-rslave "$ROOT/dev"; MOUNTS+=("$ROOT/dev")

# No network: a stop request of a maintainer script never reaches a daemon of this host.
indpkg() { unshare -n dpkg --root="$ROOT" --force-not-root --log=/dev/null "$@"; }
indpkg -i "$DEB" > "$WORK/install.txt" 2>&1 || { cat "$WORK/install.txt"; fail "dpkg -i failed"; }
cat "$WORK/install.txt"
grep -q 'orvel login' "$WORK/install.txt" || fail "the installation does not say what to do next"
version=$(unshare -n chroot "$ROOT" /bin/sh -c 'PATH=/usr/bin:/bin orvel version')
echo "orvel version: $version"
[ -n "$version" ] || fail "orvel version printed nothing"
pass "installed, orvel runs from PATH"
bash -c "source '$ROOT/usr/share/bash-completion/completions/orvel' && complete -p orvel" | grep -q _orvel \
  || fail "the installed bash completion does not load"
pass "the bash completion loads"

# What the client writes beside itself: credentials and logs, an update download.
mkdir -p "$ROOT/opt/orvel/res" "$ROOT/opt/orvel/update"
echo '{}' > "$ROOT/opt/orvel/res/orvelLogin.json"; echo log > "$ROOT/opt/orvel/res/orvel.log"
echo part > "$ROOT/opt/orvel/update/download"; echo log > "$ROOT/opt/orvel/lib/service.log"

indpkg -r orvel > "$WORK/remove.txt" 2>&1 || { cat "$WORK/remove.txt"; fail "dpkg -r failed"; }
[ -e "$ROOT/opt/orvel/orvel" ] && fail "dpkg -r left the program"
[ -e "$ROOT/usr/bin/orvel" ] && fail "dpkg -r left /usr/bin/orvel"
[ -f "$ROOT/opt/orvel/res/orvelLogin.json" ] || fail "dpkg -r removed the credentials (purge does)"
pass "removed; the credentials stay until purge"

indpkg --purge orvel > "$WORK/purge.txt" 2>&1 || { cat "$WORK/purge.txt"; fail "dpkg --purge failed"; }
snapshot > "$WORK/after"
if ! diff -u "$WORK/before" "$WORK/after"; then fail "the purge left files behind"; fi
pass "purged: nothing left behind"
