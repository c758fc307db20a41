#!/usr/bin/env bash
# Frame benchmark: start-to-listening time, idle RSS, and Probe and
# GetPluginInfo round trips per second over a unix socket, for the plugin
# (default verbosity) and for a bare gRPC server from the same definitions.
#   bench/frame/run.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../../test/harness/lib.sh"
build=${1:?usage: run.sh BUILD_DIR}
bench=$build/bench/frame/frame_bench
plugin=$build/cmd/plugin/s3-csi-plugin
bare=$build/bench/frame/frame_bare_server
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

seconds=${FRAME_BENCH_SECONDS:-8}
threads=${FRAME_BENCH_THREADS:-4}

read -r ours_start ours_rss < <("$bench" startup "$dir/ours.sock" 10 -- "$plugin" "--endpoint=unix://$dir/ours.sock")
read -r bare_start bare_rss < <("$bench" startup "$dir/bare.sock" 10 -- "$bare" "$dir/bare.sock")

rm -f "$dir/ours.sock" "$dir/bare.sock"  # left by the start-up runs
"$plugin" "--endpoint=unix://$dir/ours.sock" 2>"$dir/ours.log" &
pids+=($!)
declare -A pid_of
pid_of[ours]=$!
"$bare" "$dir/bare.sock" &
pids+=($!)
pid_of[bare]=$!
for sock in ours bare; do
  wait_until --while "${pid_of[$sock]}" 5 test -S "$dir/$sock.sock" || { echo "no server on $sock.sock" >&2; exit 1; }
done

row() { printf '%-34s %12s %12s %8s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f%%", (a / b - 1) * 100 }'; }

row "measure" "plugin" "bare gRPC" "diff"
row "start to listening, ms (median/10)" "$ours_start" "$bare_start" "$(ratio "$ours_start" "$bare_start")"
row "idle RSS, KiB" "$ours_rss" "$bare_rss" "$(ratio "$ours_rss" "$bare_rss")"
# Warm both servers up (threads, connections, caches) before measuring.
"$bench" compare GetPluginInfo 2 "$threads" "$dir/ours.sock" "${pid_of[ours]}" "$dir/bare.sock" "${pid_of[bare]}" \
  >/dev/null
for method in Probe GetPluginInfo; do
  for t in 1 "$threads"; do
    read -r o oc b bc < <("$bench" compare "$method" "$seconds" "$t" \
      "$dir/ours.sock" "${pid_of[ours]}" "$dir/bare.sock" "${pid_of[bare]}")
    row "$method calls/s, $t client(s)" "$o" "$b" "$(ratio "$o" "$b")"
    row "$method server CPU us/call, $t" "$oc" "$bc" "$(ratio "$oc" "$bc")"
  done
done
