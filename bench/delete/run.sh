#!/usr/bin/env bash
# Deleting a volume of many objects, on a throw-away Ceph gateway:
#   - DeleteVolume of a prefix holding 10,000 objects, end to end through the
#     plugin's socket (csi-call), against `aws s3 rm --recursive` (Debian's
#     awscli) and `rclone delete` on the same server in the same run;
#   - the plugin's peak RSS (VmHWM) while removing 10,000 and 40,000
#     objects, each in a freshly started plugin: it must not grow with the
#     object count.
# Usage: bench/delete/run.sh BUILD_DIR   (inside a loopback-only network
# namespace, as bench/run.sh runs it). Env: OBJECTS (10000), BIG (40000).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/test/harness/lib.sh"
objects=${OBJECTS:-10000}
big=${BIG:-40000}

if [[ ! -x /usr/bin/aws ]]; then
  echo "Installing awscli" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends awscli >/dev/null
fi
plugin=$build/cmd/plugin/s3-csi-plugin
csi_call=$build/cmd/csi-call/csi-call
fill=$build/bench/delete/bench_fill_objects
for tool in "$plugin" "$csi_call" "$fill"; do
  [[ -x $tool ]] || { echo "missing $tool: build first" >&2; exit 1; }
done

work=$(mktemp -d /var/tmp/bench-delete.XXXXXX)
plugin_pid=
cleanup() {
  [[ -n $plugin_pid ]] && kill "$plugin_pid" 2>/dev/null && wait "$plugin_pid" 2>/dev/null
  "$root/test/harness/ceph/stop" "$work/ceph" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

MEMSTORE_BYTES=${MEMSTORE_BYTES:-4G} "$root/test/harness/ceph/start" "$work/ceph" >"$work/ceph-start.log" 2>&1 ||
  { cat "$work/ceph-start.log" >&2; exit 1; }
host=127.0.0.1:7480
# The machine may point the AWS SDKs at a CA bundle or a profile; the
# endpoint here is plain HTTP on loopback.
unset AWS_CA_BUNDLE AWS_PROFILE AWS_SESSION_TOKEN
export AWS_ACCESS_KEY_ID=TESTKEY AWS_SECRET_ACCESS_KEY=TESTSECRET AWS_DEFAULT_REGION=us-east-1
export AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
export RCLONE_CONFIG=/dev/null
export RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other
export RCLONE_CONFIG_BENCH_ENDPOINT=http://$host RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true
export RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=TESTKEY RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=TESTSECRET
secrets='"secrets":{"accessKeyID":"TESTKEY","secretAccessKey":"TESTSECRET","endpoint":"http://'$host'"}'
bucket=bench

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }

start_plugin() {
  rm -f "$work/csi.sock"
  "$plugin" --endpoint "unix://$work/csi.sock" --nodeid bench >"$work/plugin.log" 2>&1 &
  plugin_pid=$!
  wait_until --while "$plugin_pid" 10 "$csi_call" --endpoint "unix://$work/csi.sock" --timeout 1s Identity.Probe '{}' &&
    return 0
  echo "the plugin did not come up" >&2
  cat "$work/plugin.log" >&2
  exit 1
}
stop_plugin() {
  kill "$plugin_pid"
  wait "$plugin_pid" 2>/dev/null || true
  plugin_pid=
}
peak_rss_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$plugin_pid/status"; }

csi() { timeout 900 "$csi_call" --endpoint "unix://$work/csi.sock" --timeout 900s "$@" >/dev/null; }

# Creates the prefix volume NAME through the plugin and fills it.
make_volume() {
  csi Controller.CreateVolume '{"name":"'"$1"'","parameters":{"bucket":"'$bucket'"},"volume_capabilities":[{"mount":{},"access_mode":{"mode":5}}],'"$secrets"'}'
  timeout 900 "$fill" "http://$host" "$bucket" "$1" "$2"
}
count_keys() {
  timeout 300 rclone lsf -R --files-only "bench:$bucket/$1" 2>/dev/null | wc -l
}
# Runs a command, bounded in time; prints its wall time, or fails.
timed() {
  local t0 t1
  t0=$(now)
  if ! timeout 900 "$@" >"$work/tool.log" 2>&1; then
    echo "failed: $*" >&2
    tail -5 "$work/tool.log" >&2
    return 1
  fi
  t1=$(now)
  elapsed "$t0" "$t1"
}

# All volumes are made through the plugin and filled before any timing.
start_plugin
for volume in plugin-small aws rclone; do make_volume "$volume" "$objects"; done
make_volume plugin-big "$big"
stop_plugin

# Deletion time, $objects objects each, same server, same run. Each plugin
# run starts fresh, so that its peak RSS belongs to that one removal.
start_plugin
idle_rss=$(peak_rss_kib)
t_plugin=$(timed "$csi_call" --endpoint "unix://$work/csi.sock" --timeout 900s Controller.DeleteVolume \
  '{"volume_id":"'$bucket'/plugin-small",'"$secrets"'}')
rss_small=$(peak_rss_kib)
stop_plugin
left_plugin=$(count_keys plugin-small)

# awscli 2.9 crashes on Ceph's empty error messages: a non-zero exit fails
# the run instead of passing unnoticed.
t_aws=$(timed /usr/bin/aws --endpoint-url "http://$host" s3 rm --recursive --only-show-errors "s3://$bucket/aws/")
left_aws=$(count_keys aws)

t_rclone=$(timed rclone delete "bench:$bucket/rclone")
left_rclone=$(count_keys rclone)

start_plugin
t_big=$(timed "$csi_call" --endpoint "unix://$work/csi.sock" --timeout 900s Controller.DeleteVolume \
  '{"volume_id":"'$bucket'/plugin-big",'"$secrets"'}')
rss_big=$(peak_rss_kib)
stop_plugin
left_big=$(count_keys plugin-big)

rate() { echo "scale=0; $1 / $2" | bc; }
printf '\nDeleting %d objects under one prefix (Ceph RGW on loopback)\n' "$objects"
printf '%-34s %10s %14s %10s\n' tool seconds objects/s left
printf '%-34s %10.2f %14s %10s\n' "plugin DeleteVolume (csi-call)" "$t_plugin" "$(rate "$objects" "$t_plugin")" "$left_plugin"
printf '%-34s %10.2f %14s %10s\n' "aws s3 rm --recursive" "$t_aws" "$(rate "$objects" "$t_aws")" "$left_aws"
printf '%-34s %10.2f %14s %10s\n' "rclone delete" "$t_rclone" "$(rate "$objects" "$t_rclone")" "$left_rclone"
printf '\nPlugin peak RSS (VmHWM)\n'
printf '%-34s %10s %14s\n' run "KiB" seconds
printf '%-34s %10s %14s\n' "idle after start" "$idle_rss" -
printf '%-34s %10s %14.2f\n' "removing $objects objects" "$rss_small" "$t_plugin"
printf '%-34s %10s %14.2f\n' "removing $big objects" "$rss_big" "$t_big"
[[ $left_big == 0 ]] || { echo "the plugin left $left_big objects" >&2; exit 1; }
