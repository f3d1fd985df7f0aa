#!/usr/bin/env bash
# Packs the release build into dist/: the tarball (the run directory layout), the .deb, and a
# .debug file per program. Usage: scripts/dist.sh <release build dir> <output dir>
set -euo pipefail
BUILD=$(cd "${1:?release build dir}" && pwd)
OUT=${2:-dist}
SRC=$(cd "$(dirname "$0")/.." && pwd)
VERSION=$(sed -n 's/^set(ORVEL_VERSION "\(.*\)")$/\1/p' "$SRC/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "dist: no version in CMakeLists.txt" >&2; exit 1; }

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT

# A program of the release may not need an interpreter or a shared library.
check_static() {
  if readelf -l "$1" | grep -q 'INTERP' || readelf -d "$1" | grep -q 'NEEDED'; then
    echo "dist: $1 is not fully static" >&2
    exit 1
  fi
}

# Stripped program into $2, its debug information into $OUT/<name>.debug (linked by name).
strip_into() {
  local prog=$1 dest=$2 name
  name=$(basename "$prog")
  check_static "$prog"
  objcopy --only-keep-debug --compress-debug-sections=zlib "$prog" "$OUT/$name.debug"
  chmod 0644 "$OUT/$name.debug"
  objcopy --strip-all --add-gnu-debuglink="$OUT/$name.debug" "$prog" "$dest"
  chmod 0755 "$dest"
}

# The tarball: orvel-<version>-linux-amd64/{orvel,lib/orvel-service_linux_amd64,README}.
T="$STAGE/orvel-$VERSION-linux-amd64"
mkdir -p "$T/lib"
strip_into "$BUILD/orvel" "$T/orvel"
strip_into "$BUILD/lib/orvel-service_linux_amd64" "$T/lib/orvel-service_linux_amd64"
sed "s/@VERSION@/$VERSION/g" "$SRC/packaging/README.tarball" > "$T/README"
tar -C "$STAGE" --owner=0 --group=0 --numeric-owner -czf "$OUT/orvel-$VERSION-linux-amd64.tar.gz" \
  "orvel-$VERSION-linux-amd64"

# The .deb: the run directory in /opt/orvel, /usr/bin/orvel a link to it.
D="$STAGE/deb"
install -d -m 0755 "$D/DEBIAN" "$D/opt/orvel/lib" "$D/usr/bin" "$D/usr/share/doc/orvel" \
  "$D/usr/share/lintian/overrides" "$D/usr/share/man/man1"
install -m 0755 "$T/orvel" "$D/opt/orvel/orvel"
install -m 0755 "$T/lib/orvel-service_linux_amd64" "$D/opt/orvel/lib/orvel-service_linux_amd64"
# Tells `orvel update` that the package manager owns these files.
printf 'deb\n' > "$D/opt/orvel/lib/installed-by"
chmod 0644 "$D/opt/orvel/lib/installed-by"
ln -s /opt/orvel/orvel "$D/usr/bin/orvel"
install -m 0644 "$SRC/packaging/deb/copyright" "$D/usr/share/doc/orvel/copyright"
sed "s/@VERSION@/$VERSION/g; s/@DATE@/$(date -R -d @"${SOURCE_DATE_EPOCH:-$(git -C "$SRC" log -1 --format=%ct 2>/dev/null || date +%s)}")/" \
  "$SRC/packaging/deb/changelog" | gzip -9n > "$D/usr/share/doc/orvel/changelog.gz"
chmod 0644 "$D/usr/share/doc/orvel/changelog.gz"
gzip -9n < "$SRC/packaging/deb/orvel.1" > "$D/usr/share/man/man1/orvel.1.gz"
chmod 0644 "$D/usr/share/man/man1/orvel.1.gz"
install -m 0644 "$SRC/packaging/deb/lintian-overrides" "$D/usr/share/lintian/overrides/orvel"
install -d -m 0755 "$D/usr/share/bash-completion/completions"
"$BUILD/orvel" completion bash > "$D/usr/share/bash-completion/completions/orvel"
chmod 0644 "$D/usr/share/bash-completion/completions/orvel"
grep -q 'complete ' "$D/usr/share/bash-completion/completions/orvel" || { echo "dist: no bash completion" >&2; exit 1; }
for s in postinst prerm postrm; do
  install -m 0755 "$SRC/packaging/deb/$s" "$D/DEBIAN/$s"
done
SIZE=$(du -sk --exclude=DEBIAN "$D" | cut -f1)
sed "s/@VERSION@/$VERSION/g; s/@SIZE@/$SIZE/g" "$SRC/packaging/deb/control" > "$D/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$D" "$OUT/orvel_${VERSION}_amd64.deb" >/dev/null

ls -l "$OUT"
