#!/usr/bin/env bash
# quillfs against s3fs and rclone (and curl as the store's own limit), all
# on one Ceph gateway started here, in the same run:
#   - sequential write, then cold sequential read, of a 256 MiB file;
#   - creating 1,000 files of 4 KiB;
#   - `ls -l` of a directory of 10,000 entries;
#   - `find` over a tree of 5,000 files (50 directories of 100).
# "Cold" means a fresh mount (no cache of the tool or of the kernel).
# quillfs is measured twice: the static executable the build makes, and
# the same program linked with the shared libraries ("quillfs-dyn", target
# quillfs-dynamic), with the binary sizes.
# Every measurement is bounded by a timeout (BENCH_TIMEOUT seconds, 300).
# BENCH_TOOLS limits the tools measured (default "quillfs quillfs-dyn s3fs rclone").
# Run it through bench/run.sh (a loopback-only network namespace), or:
#   unshare --net -- bash -c 'ip link set lo up && bench/quillfs/run.sh build'
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
limit=${BENCH_TIMEOUT:-300}
work=$build/bench-quillfs
endpoint=http://127.0.0.1:7480
bucket=bench-quillfs
export AWS_ACCESS_KEY_ID=TESTKEY AWS_SECRET_ACCESS_KEY=TESTSECRET
quillfs=$build/cmd/quillfs/quillfs
quillfs_dynamic=$build/cmd/quillfs/quillfs-dynamic
ninja -C "$build" quillfs-dynamic >/dev/null
populate=$build/bench/quillfs/quillfs_bench_populate

cleanup() {
  for m in "$work"/mnt/*; do
    mountpoint -q "$m" 2>/dev/null && umount -l "$m"
  done
  "$root/test/harness/ceph/stop" "$work/ceph" >/dev/null 2>&1 || true
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/mnt"
MEMSTORE_BYTES=${MEMSTORE_BYTES:-8G} "$root/test/harness/ceph/start" "$work/ceph" >/dev/null

s3curl=(curl -sSf -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" --aws-sigv4 "aws:amz:us-east-1:s3"
  --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY")
now() { date +%s.%N; }
# seconds SECONDS... -> prints the elapsed time of the command, or "timeout"
timed() {
  local start end
  start=$(now)
  if ! timeout "$limit" "$@" >/dev/null 2>"$work/last.err"; then
    echo "failed"
    sed 's/^/    /' "$work/last.err" | tail -3 >&2
    return
  fi
  end=$(now)
  echo "$end - $start" | bc -l
}

echo "preparing: 256 MiB source file, 10,000-entry directory, 5,000-file tree" >&2
head -c $((256 << 20)) /dev/urandom >"$work/src.bin"
"$populate" "$endpoint" "$bucket" ls 10000
"$populate" "$endpoint" "$bucket" tree 5000 100
printf '%s:%s\n' "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" >"$work/s3fs.passwd"
chmod 600 "$work/s3fs.passwd"

mount_tool() {  # tool mountpoint
  local tool=$1 mnt=$2
  mkdir -p "$mnt"
  case $tool in
    quillfs) "$quillfs" --endpoint "$endpoint" -o allow_other "$bucket:" "$mnt" ;;
    quillfs-dyn) "$quillfs_dynamic" --endpoint "$endpoint" -o allow_other "$bucket:" "$mnt" ;;
    s3fs) s3fs "$bucket" "$mnt" -o "url=$endpoint,use_path_request_style,allow_other,mp_umask=000,passwd_file=$work/s3fs.passwd" ;;
    # (AWS_CA_BUNDLE, when set for https, breaks rclone's plain-http client)
    rclone) env -u AWS_CA_BUNDLE rclone mount ":s3:$bucket" "$mnt" --daemon --allow-other --s3-provider=Other \
              --s3-env-auth=true "--s3-endpoint=$endpoint" --vfs-write-back=0s ;;
  esac
  for _ in $(seq 100); do mountpoint -q "$mnt" && return 0; sleep 0.1; done
  echo "$tool did not mount" >&2
  return 1
}
unmount_tool() {
  umount "$1" 2>/dev/null || umount -l "$1"
  sleep 0.5
}

create_files() {  # dir: 1,000 files of 4 KiB, without a process per file
  local block
  block=$(head -c 4096 /dev/zero | tr '\0' x)
  mkdir -p "$1"
  for i in $(seq 1000); do printf '%s' "$block" >"$1/f$i"; done
}

declare -A result
mib=256
tools=${BENCH_TOOLS:-quillfs quillfs-dyn s3fs rclone}
for tool in quillfs quillfs-dyn s3fs rclone; do
  [[ " $tools " == *" $tool "* ]] && continue
  for m in write read create ls find; do result[$tool,$m]=failed; done
done
# Small files first, for every tool, then the large transfers: the gateway
# slows down once it holds the large objects, and every tool should meet
# the same store.
for tool in $tools; do
  echo "measuring $tool: files and directories" >&2
  mnt=$work/mnt/$tool
  mount_tool "$tool" "$mnt"
  result[$tool,create]=$(timed bash -c "$(declare -f create_files); create_files '$mnt/c-$tool'")
  unmount_tool "$mnt"
  mount_tool "$tool" "$mnt"
  result[$tool,ls]=$(timed ls -l "$mnt/ls")
  unmount_tool "$mnt"
  mount_tool "$tool" "$mnt"
  result[$tool,find]=$(timed find "$mnt/tree")
  unmount_tool "$mnt"
done
# The raw limit: one PUT and one GET of the whole file with curl.
result[curl,write]=$(timed "${s3curl[@]}" -T "$work/src.bin" "$endpoint/$bucket/raw/src.bin")
result[curl,read]=$(timed "${s3curl[@]}" -o /dev/null "$endpoint/$bucket/raw/src.bin")
for tool in $tools; do
  echo "measuring $tool: 256 MiB" >&2
  mnt=$work/mnt/$tool
  mount_tool "$tool" "$mnt"
  mkdir -p "$mnt/w-$tool"
  result[$tool,write]=$(timed dd if="$work/src.bin" of="$mnt/w-$tool/big" bs=1M conv=fsync)
  unmount_tool "$mnt"
  mount_tool "$tool" "$mnt"
  result[$tool,read]=$(timed dd if="$mnt/raw/src.bin" of=/dev/null bs=1M)
  unmount_tool "$mnt"
done

rate() {  # seconds -> MiB/s
  [[ $1 == failed ]] && { echo "failed"; return; }
  printf '%.0f MiB/s' "$(echo "$mib / $1" | bc -l)"
}
secs() {
  [[ $1 == failed ]] && { echo "failed"; return; }
  printf '%.2f s' "$1"
}
# quillfs's advantage over the better of the other two (higher is better).
ratio() {  # kind: rate|time, metric
  local q=${result[quillfs,$2]} s=${result[s3fs,$2]} r=${result[rclone,$2]} best
  [[ $q == failed ]] && { echo "-"; return; }
  best=""
  for v in "$s" "$r"; do
    [[ $v == failed ]] && continue
    if [[ -z $best ]] || (($(echo "$v < $best" | bc -l))); then best=$v; fi
  done
  [[ -z $best ]] && { echo "-"; return; }
  printf '%.1fx' "$(echo "$best / $q" | bc -l)"
}
raw_share() {  # metric -> quillfs throughput as a share of curl's
  local q=${result[quillfs,$1]} c=${result[curl,$1]}
  [[ $q == failed || $c == failed ]] && { echo "-"; return; }
  printf '%.0f%%' "$(echo "100 * $c / $q" | bc -l)"
}

# The static quillfs's time as a share of the dynamic one's (lower is better).
static_share() {  # metric
  local q=${result[quillfs,$1]} d=${result[quillfs-dyn,$1]}
  [[ $q == failed || $d == failed ]] && { echo "-"; return; }
  printf '%.0f%%' "$(echo "100 * $q / $d" | bc -l)"
}

printf '\n%-34s %12s %12s %12s %12s %12s %9s %8s %10s\n' "measurement" quillfs quillfs-dyn s3fs rclone curl \
  "vs best" "of raw" "static/dyn"
for metric in write read; do
  printf '%-34s %12s %12s %12s %12s %12s %9s %8s %10s\n' "sequential $metric 256 MiB" \
    "$(rate "${result[quillfs,$metric]}")" "$(rate "${result[quillfs-dyn,$metric]}")" \
    "$(rate "${result[s3fs,$metric]}")" "$(rate "${result[rclone,$metric]}")" \
    "$(rate "${result[curl,$metric]}")" "$(ratio rate $metric)" "$(raw_share $metric)" \
    "$(static_share $metric)"
done
for pair in "create:create 1,000 files of 4 KiB" "ls:ls -l of 10,000 entries" \
  "find:find over 5,000 files"; do
  metric=${pair%%:*}
  printf '%-34s %12s %12s %12s %12s %12s %9s %8s %10s\n' "${pair#*:}" "$(secs "${result[quillfs,$metric]}")" \
    "$(secs "${result[quillfs-dyn,$metric]}")" "$(secs "${result[s3fs,$metric]}")" \
    "$(secs "${result[rclone,$metric]}")" "-" "$(ratio time $metric)" "-" "$(static_share $metric)"
done
size() { printf '%.1f MB' "$(echo "$(stat -c %s "$1") / 1000000" | bc -l)"; }
objcopy --strip-debug "$quillfs" "$work/quillfs.stripped"
objcopy --strip-debug "$quillfs_dynamic" "$work/quillfs-dynamic.stripped"
printf '\nbinary size, as in the image (debug information stripped): static %s, dynamic %s (+ %d shared libraries)\n' \
  "$(size "$work/quillfs.stripped")" "$(size "$work/quillfs-dynamic.stripped")" \
  "$(ldd "$quillfs_dynamic" | grep -c '=> /')"
