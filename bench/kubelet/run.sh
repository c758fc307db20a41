#!/usr/bin/env bash
# Pods with volumes under a real kubelet: the time from `kubectl apply` of
# 10 pods, each with an inline volume (a bucket of its own, named in the
# pod's spec), to all 10 Running, beside the same for 10 pods on 10 claims
# (buckets provisioned by CreateVolume, PersistentVolumes bound beforehand),
# with quillfs (direct mode: the cluster has no systemd), s3fs and rclone in
# the same run. One-node cluster of test/harness/kubelet and a throw-away
# Ceph gateway.
# Usage: bench/kubelet/run.sh BUILD_DIR   (as root, inside a loopback-only
# network namespace, one cluster on the machine at a time:
# flock /tmp/kubelet.lock bench-lock ceph-slot test/harness/isolated
# bench/kubelet/run.sh BUILD_DIR). Env: PODS (10), ROUNDS (2), KUBE_BIN
# (the binaries of test/harness/kubelet/build-kubernetes). About 15 minutes.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
export KUBE_BIN=${KUBE_BIN:-/var/cache/kelvra-s3-csi-tests/kubernetes-1.20.2/bin}
export PLUGIN=$build/cmd/plugin/s3-csi-plugin REGISTRAR=$build/test/support/kubelet-registrar
export QUILLFS_DIR=$build/cmd/quillfs CSIDRIVER=$root/deploy/kubernetes/csidriver.yaml
export CSI_CALL=$build/cmd/csi-call/csi-call
# bench/run.sh runs every benchmark: without Kubernetes this one is left out.
if [[ ! -x $KUBE_BIN/kubelet ]]; then
  echo "skipped: no Kubernetes binaries in $KUBE_BIN (test/harness/kubelet/build-kubernetes)" >&2
  exit 0
fi
for tool in "$PLUGIN" "$REGISTRAR" "$QUILLFS_DIR/quillfs" "$CSI_CALL"; do
  [[ -x $tool ]] || { echo "missing $tool: build first" >&2; exit 1; }
done

work=$(mktemp -d /var/tmp/bench-kubelet.XXXXXX)
cleanup() {
  "$root/test/harness/kubelet/cluster" stop "$work/cluster" >/dev/null 2>&1 || true
  "$root/test/harness/ceph/stop" "$work/ceph" >/dev/null 2>&1 || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
MEMSTORE_BYTES=${MEMSTORE_BYTES:-1G} "$root/test/harness/ceph/start" "$work/ceph" >"$work/ceph-start.log" 2>&1 ||
  { cat "$work/ceph-start.log" >&2; exit 1; }
"$root/test/harness/kubelet/cluster" start "$work/cluster"

KUBELET_STATE=$work/cluster KUBELET_HARNESS=$root/test/harness/kubelet/cluster \
  AWS_EC2_METADATA_DISABLED=true PYTHONDONTWRITEBYTECODE=1 \
  python3 "$root/bench/kubelet/pods_running.py"
