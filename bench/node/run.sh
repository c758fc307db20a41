#!/usr/bin/env bash
# NodeStageVolume latency with s3fs and with rclone against each tool
# launched by hand (launch to mount point) in the same run, and
# NodeUnstageVolume latency, against the npm S3 emulator (the loose instance
# for s3fs, whose signed listing the strict one refuses).
# Usage: bench/node/run.sh BUILD_DIR   (as root, inside a loopback-only
# network namespace, as bench/run.sh runs it). Env: ITERATIONS (10).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=$build/bench/node/bench_node_stage
[[ -x $bench ]] || { echo "missing $bench: build first" >&2; exit 1; }

work=$(mktemp -d /var/tmp/bench-node.XXXXXX)
cleanup() {
  "$root/test/harness/s3rver/stop" "$work/strict" >/dev/null 2>&1 || true
  "$root/test/harness/s3rver/stop" "$work/loose" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/test/harness/s3rver/start" "$work/strict" 4569 >/dev/null
"$root/test/harness/s3rver/start" "$work/loose" 4570 --allow-mismatched-signatures >/dev/null

"$bench" s3fs http://127.0.0.1:4570 S3RVER S3RVER
# rclone notes on standard error that it runs without a config file.
"$bench" rclone http://127.0.0.1:4569 S3RVER S3RVER "--s3-provider=Other" 2> >(grep -v "NOTICE: Config file" >&2) | tail -n +2
