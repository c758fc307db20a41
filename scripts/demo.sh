#!/usr/bin/env bash
# Walks the whole life of one volume against a local S3 store, printing each
# step: the npm S3 emulator on 127.0.0.1:4569, the plugin on a private
# socket, CreateVolume, NodeStageVolume through our quillfs (direct mode:
# the demo machine need not run systemd), NodePublishVolume, a
# file written through the pod's target path and then listed in the store,
# NodeUnpublishVolume, NodeUnstageVolume and DeleteVolume.
# Everything runs inside a network namespace that has only loopback, and is
# cleaned up on exit. Run as root (mounts, FUSE).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/test/harness/lib.sh"

if [[ ${DEMO_IN_NAMESPACE:-} != 1 ]]; then
  "$root/scripts/install-deps.sh" demo
  build=$("$root/scripts/build.sh" release)
  loopback_exec -- env DEMO_IN_NAMESPACE=1 DEMO_BUILD="$build" "$0"
fi

build=$DEMO_BUILD
work=$(mktemp -d /tmp/s3-csi-demo.XXXXXX)
endpoint="unix://$work/csi.sock"
store=http://127.0.0.1:4569
secrets='{"accessKeyID":"S3RVER","secretAccessKey":"S3RVER","endpoint":"'$store'"}'
# quillfs, the default tool, as the plugin's own child.
context='{"options":"--no-systemd"}'
staging=$work/staging/pv-demo
target=$work/pods/demo/mount
plugin_pid=

cleanup() {
  set +e
  mountpoint -q "$target" && umount "$target"
  mountpoint -q "$staging" && umount "$staging"
  [[ -n $plugin_pid ]] && kill "$plugin_pid" 2>/dev/null && wait "$plugin_pid" 2>/dev/null
  "$root/test/harness/s3rver/stop" "$work/s3rver" >/dev/null 2>&1
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
call() {
  local method=$1 request=$2
  echo "csi-call $method" >&2
  # The request goes on standard input: it may carry the store's secrets.
  "$build/cmd/csi-call/csi-call" --endpoint "$endpoint" "$method" - <<<"$request"
}

step "Starting the S3 emulator on $store"
"$root/test/harness/s3rver/start" "$work/s3rver" 4569

step "Starting the plugin on $endpoint"
# The plugin finds quillfs on its PATH in direct mode.
env PATH="$build/cmd/quillfs:$PATH" HOME="$work" "$build/cmd/plugin/s3-csi-plugin" \
  --endpoint="$endpoint" --nodeid=demo-node -v=4 2>"$work/plugin.log" &
plugin_pid=$!
wait_until --while "$plugin_pid" 10 "$build/cmd/csi-call/csi-call" --endpoint "$endpoint" Identity.Probe '{}' ||
  { echo "the plugin did not come up:" >&2; cat "$work/plugin.log" >&2; exit 1; }
call Identity.GetPluginInfo '{}'

step "CreateVolume pvc-demo (a bucket of its own)"
created=$(call Controller.CreateVolume '{"name":"pvc-demo","volume_capabilities":[{"mount":{},"access_mode":{"mode":"MULTI_NODE_MULTI_WRITER"}}],"parameters":'"$context"',"secrets":'"$secrets"'}')
echo "$created"
volume_id=$(sed -n 's/.*"volume_id": *"\([^"]*\)".*/\1/p' <<<"$created" | head -n1)
[[ -n $volume_id ]] || { echo "no volume id in the answer" >&2; exit 1; }

step "NodeStageVolume $volume_id on $staging (quillfs, direct mode)"
call Node.NodeStageVolume '{"volume_id":"'"$volume_id"'","staging_target_path":"'"$staging"'","volume_capability":{"mount":{}},"secrets":'"$secrets"',"volume_context":'"$context"'}'
findmnt "$staging"

step "NodePublishVolume onto $target"
call Node.NodePublishVolume '{"volume_id":"'"$volume_id"'","staging_target_path":"'"$staging"'","target_path":"'"$target"'","volume_capability":{"mount":{}}}'
findmnt "$target"

step "Writing hello.txt through the pod's target path"
echo "hello from the demo pod" >"$target/hello.txt"
ls -l "$target"

step "NodeUnpublishVolume"
call Node.NodeUnpublishVolume '{"volume_id":"'"$volume_id"'","target_path":"'"$target"'"}'

step "NodeUnstageVolume (waits for quillfs to finish its uploads and end)"
call Node.NodeUnstageVolume '{"volume_id":"'"$volume_id"'","staging_target_path":"'"$staging"'"}'

step "The object in the store: ListObjectsV2 and GetObject on bucket $volume_id"
s3get() { curl -fsS -K <(s3_curl_config S3RVER S3RVER) "$store/$1"; }
s3get "$volume_id?list-type=2" | grep -o '<Key>[^<]*</Key>\|<Size>[^<]*</Size>'
s3get "$volume_id/hello.txt"

step "DeleteVolume $volume_id"
call Controller.DeleteVolume '{"volume_id":"'"$volume_id"'","secrets":'"$secrets"'}'

step "Done: the volume went through its whole life (plugin log: see below)"
tail -n 15 "$work/plugin.log"
