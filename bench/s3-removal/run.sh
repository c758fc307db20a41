#!/usr/bin/env bash
# Removal of a prefix of 10,000 small objects on the Ceph gateway: DeleteVolume
# through the plugin's socket (timed end to end), `aws s3 rm --recursive`
# (Debian's awscli) and `rclone delete`, each on a freshly filled prefix of
# the same server in the same run; and the plugin's peak RSS while removing
# 10,000 and 40,000 objects. Without the plugin binary the socket rows are
# replaced by the same removal run in-process.
# Usage: bench/s3-removal/run.sh BUILD_DIR   (as root, inside a loopback-only
# network namespace, as bench/run.sh runs it). Env: OBJECTS (10000),
# BIG_OBJECTS (40000).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
helper=$build/bench/s3-removal/bench_s3_removal
plugin=$build/cmd/plugin/s3-csi-plugin
csi_call=$build/cmd/csi-call/csi-call
objects=${OBJECTS:-10000}
big=${BIG_OBJECTS:-40000}
[[ -x $helper ]] || { echo "missing $helper: build first" >&2; exit 1; }

endpoint=http://127.0.0.1:7480
access=TESTKEY
secret=TESTSECRET
work=$(mktemp -d /var/tmp/bench-s3-removal.XXXXXX)
plugin_pid=
stop_plugin() {
  if [[ -n $plugin_pid ]]; then kill "$plugin_pid" 2>/dev/null || true; wait "$plugin_pid" 2>/dev/null || true; fi
  plugin_pid=
}
cleanup() {
  stop_plugin
  "$root/test/harness/ceph/stop" "$work/ceph" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
MEMSTORE_BYTES=2G "$root/test/harness/ceph/start" "$work/ceph" >/dev/null 2>"$work/ceph-start.log" ||
  { cat "$work/ceph-start.log" >&2; exit 1; }

now() { date +%s.%N; }
# Every row gets a bucket of its own: the gateway slows down as a bucket's
# index fills with deleted entries, which must not favour the first row.
bucket_of() { echo "bench-$1"; }
fill() {  # row objects
  timeout 900 "$helper" fill "$endpoint" "$access" "$secret" "$(bucket_of "$1")" data "$2"
}
left() { "$helper" count "$endpoint" "$access" "$secret" "$(bucket_of "$1")" data; }
report() {  # row objects seconds [rss]
  local remaining; remaining=$(left "$1")
  printf '%-28s %8d objects %8.2f s %9.0f objects/s %s%s\n' "$1" "$2" "$3" \
    "$(echo "$2 / $3" | bc -l)" "${4:+peak RSS $4 KiB }" "$([[ $remaining == 0 ]] || echo "($remaining left!)")"
}

start_plugin() {
  rm -f "$work/csi.sock"
  "$plugin" --endpoint "unix://$work/csi.sock" --nodeid bench 2>>"$work/plugin.log" &
  plugin_pid=$!
  for _ in $(seq 100); do [[ -S $work/csi.sock ]] && return 0; sleep 0.05; done
  echo "the plugin did not open its socket" >&2; cat "$work/plugin.log" >&2; exit 1
}
peak_rss() { awk '/^VmHWM:/ {print $2}' "/proc/$plugin_pid/status"; }
delete_volume() {  # row
  timeout 900 "$csi_call" --endpoint "unix://$work/csi.sock" --timeout 900s Controller.DeleteVolume \
    "{\"volume_id\":\"$(bucket_of "$1")/data\",\"secrets\":{\"accessKeyID\":\"$access\",\"secretAccessKey\":\"$secret\",\"endpoint\":\"$endpoint\"}}" >/dev/null
}

echo "prefix removal on Ceph RGW, $objects objects of 1 byte each"
if [[ -x $plugin && -x $csi_call ]]; then
  for n in "$objects" "$big"; do
    name=plugin-deletevolume
    [[ $n == "$objects" ]] || name=plugin-deletevolume-big
    fill "$name" "$n"
    start_plugin
    t0=$(now); delete_volume "$name"; t1=$(now)
    report "$name" "$n" "$(echo "$t1 - $t0" | bc -l)" "$(peak_rss)"
    stop_plugin
  done
else
  echo "(no $plugin yet: timing the same removal in-process)"
  for n in "$objects" "$big"; do
    name=in-process-removeprefix
    [[ $n == "$objects" ]] || name=in-process-removeprefix-big
    fill "$name" "$n"
    read -r _ seconds _ rss < <("$helper" remove "$endpoint" "$access" "$secret" "$(bucket_of "$name")" data)
    report "$name" "$n" "$seconds" "$rss"
  done
fi

# The peers get a clean environment for their CA bundle variables (this
# machine points AWS_CA_BUNDLE at a file rclone cannot use).
peer_env=(env -u AWS_CA_BUNDLE -u SSL_CERT_FILE -u SSL_CERT_DIR)
fill aws-s3-rm-recursive "$objects"
t0=$(now)
"${peer_env[@]}" AWS_ACCESS_KEY_ID=$access AWS_SECRET_ACCESS_KEY=$secret AWS_DEFAULT_REGION=us-east-1 \
  AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null \
  timeout 900 /usr/bin/aws --endpoint-url "$endpoint" s3 rm --recursive --only-show-errors \
  "s3://$(bucket_of aws-s3-rm-recursive)/data/" >/dev/null
t1=$(now)
report aws-s3-rm-recursive "$objects" "$(echo "$t1 - $t0" | bc -l)"

fill rclone-delete "$objects"
t0=$(now)
"${peer_env[@]}" timeout 900 rclone delete --config /dev/null --s3-provider Ceph --s3-endpoint "$endpoint" \
  --s3-access-key-id "$access" --s3-secret-access-key "$secret" \
  ":s3:$(bucket_of rclone-delete)/data" 2> >(grep -v "NOTICE: Config file" >&2)
t1=$(now)
report rclone-delete "$objects" "$(echo "$t1 - $t0" | bc -l)"
