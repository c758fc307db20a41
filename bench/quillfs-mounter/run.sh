#!/usr/bin/env bash
# Staging latency of the quillfs mounter in systemd mode and in direct mode,
# next to quillfs launched by hand, in one run against a local Ceph gateway
# and a systemd sandbox; once with the static quillfs the build makes and
# once with the same program linked with the shared libraries.
#   run.sh BUILD_DIR
# Run it inside a network namespace with only loopback (bench/run.sh does).
# For the run it installs BUILD_DIR's quillfs as /usr/bin/quillfs and uses
# /csi, putting back what was there; do not run it beside the test suite.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${ROUNDS:-20}
if [ "$(ip -o link | wc -l)" != 1 ]; then
  echo "run.sh: run me in a network namespace with only loopback (bench/run.sh)" >&2
  exit 1
fi
state=$build/bench-quillfs-mounter
sandbox=$root/test/harness/systemd-sandbox
ceph=$root/test/harness/ceph
mkdir -p "$state"

restore() {
  "$sandbox/stop" "$state/sdbox" || true
  "$ceph/stop" "$state/ceph" >/dev/null 2>&1 || true
  rm -f /csi/quillfs
  [ -e "$state/csi.made" ] && rmdir /csi && rm -f "$state/csi.made"
  rm -f /usr/bin/quillfs
  [ -e "$state/quillfs.saved" ] && mv "$state/quillfs.saved" /usr/bin/quillfs
  [ -e "$state/copy.saved" ] && mv "$state/copy.saved" /csi/quillfs
  true
}
trap restore EXIT

[ -e /usr/bin/quillfs ] && mv /usr/bin/quillfs "$state/quillfs.saved"
ninja -C "$build" quillfs-dynamic >/dev/null
if [ -d /csi ]; then
  [ -e /csi/quillfs ] && mv /csi/quillfs "$state/copy.saved"
else
  mkdir /csi && touch "$state/csi.made"
fi

"$ceph/start" "$state/ceph" >/dev/null
"$sandbox/stop" "$state/sdbox"
base=$("$sandbox/start" "$state/sdbox")
for variant in quillfs quillfs-dynamic; do
  echo "-- $variant ($(file -b "$build/cmd/quillfs/$variant" | cut -d, -f4 | sed 's/^ //'))"
  install -m 0755 "$build/cmd/quillfs/$variant" /usr/bin/quillfs
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=$base/run/dbus/system_bus_socket PLUGIN_DIR=/csi \
    "$build/bench/quillfs-mounter/mount_bench" "$rounds" "$base/mnt" 2>"$state/bench-$variant.log"
done
