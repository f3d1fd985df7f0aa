#!/usr/bin/env bash
# The release scenarios. Usage: run.sh <release build dir> <dist dir> [dev build dir]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
RELEASE=$1 DIST=$2 DEV=${3:-$(cd "$HERE/../.." && pwd)/build}
[ "$(id -u)" = 0 ] || { echo "release-test: run as root (namespaces, chroot, dpkg --root)" >&2; exit 1; }
[ -x "$DEV/devcloud" ] || { echo "release-test: the lab cloud is missing: build $DEV first (make build)" >&2; exit 1; }
echo "== release scenario: .deb"
bash "$HERE/deb.sh" "$DIST"
echo "== release scenario: root file system without a C library"
bash "$HERE/chroot.sh" "$RELEASE" "$DIST" "$DEV"
echo "release-test: all scenarios passed"
