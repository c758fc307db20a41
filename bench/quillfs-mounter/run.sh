#!/usr/bin/env bash
# Staging latency of the quillfs mounter in systemd mode and in direct mode,
# next to quillfs launched by hand, in one run against a local Ceph gateway
# and a systemd sandbox; once with the static quillfs the build makes and
# once with the same program linked with the shared libraries.
#   run.sh BUILD_DIR
# It installs BUILD_DIR's quillfs as /usr/bin/quillfs and uses /csi: run it
# through test/harness/isolated (bench/run.sh does), which makes both
# private to the run, in a network namespace with only loopback.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${ROUNDS:-20}
if [[ ${TEST_ISOLATED:-} != 1 ]]; then
  echo "run.sh: run me through test/harness/isolated (bench/run.sh does)" >&2
  exit 1
fi
state=$build/bench-quillfs-mounter
sandbox=$root/test/harness/systemd-sandbox
ceph=$root/test/harness/ceph
mkdir -p "$state"

restore() {
  "$sandbox/stop" "$state/sdbox" || true
  "$ceph/stop" "$state/ceph" >/dev/null 2>&1 || true
}
trap restore EXIT
ninja -C "$build" quillfs-dynamic >/dev/null

"$ceph/start" "$state/ceph" >/dev/null
"$sandbox/stop" "$state/sdbox"
base=$("$sandbox/start" "$state/sdbox")
for variant in quillfs quillfs-dynamic; do
  echo "-- $variant ($(file -b "$build/cmd/quillfs/$variant" | cut -d, -f4 | sed 's/^ //'))"
  install -m 0755 "$build/cmd/quillfs/$variant" /usr/bin/quillfs
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=$base/run/dbus/system_bus_socket PLUGIN_DIR=/csi \
    "$build/bench/quillfs-mounter/mount_bench" "$rounds" "$base/mnt" 2>"$state/bench-$variant.log"
done
