#!/usr/bin/env bash
# quillfs against s3fs and rclone (and curl as the store's own limit), all
# on one Ceph gateway started here, in the same run:
#   - sequential write, then cold sequential read, of a 256 MiB file;
#   - creating 1,000 files of 4 KiB;
#   - `ls -l` of a directory of 10,000 entries;
#   - `find` over a tree of 5,000 files (50 directories of 100);
#   - `rsync -a` of a local tree of 2,000 files into the mount, twice: the
#     second run must find every file up to date (it counts the files it
#     copied again).
# The objects listed carry modes, owners and times in s3fs's metadata
# layout. quillfs is measured as it mounts by default (metadata shown, a
# HEAD per entry) and with --metadata=false ("quillfs-nometa", no request
# per entry); with BENCH_QUILLFS_BASE=PATH an older quillfs executable is
# measured too ("quillfs-base"), to compare with before a change.
# "Cold" means a fresh mount (no cache of the tool or of the kernel).
# Every measurement is bounded by a timeout (BENCH_TIMEOUT seconds, 300).
# BENCH_TOOLS limits the tools measured (default "quillfs quillfs-nometa
# s3fs rclone", and quillfs-base when given).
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
quillfs_base=${BENCH_QUILLFS_BASE:-}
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

echo "preparing: 256 MiB source file, 10,000-entry directory, 5,000-file tree," \
  "2,000-file local tree" >&2
head -c $((256 << 20)) /dev/urandom >"$work/src.bin"
# The rsync source: 20 directories of 100 files of 1 to 8 KiB, with modes
# and times of their own, as a checkout or a build tree has.
for d in $(seq -w 20); do
  mkdir -p "$work/rsync-src/d$d"
  for f in $(seq -w 100); do
    head -c $(((10#$f % 8 + 1) * 1024)) /dev/zero >"$work/rsync-src/d$d/f$f"
  done
  chmod 0640 "$work/rsync-src/d$d"/f*[05]
  chmod 0755 "$work/rsync-src/d$d"/f*[27]
done
touch -d '2024-05-06 07:08:09.123456789' "$work"/rsync-src/d*/f*
"$populate" "$endpoint" "$bucket" ls 10000
"$populate" "$endpoint" "$bucket" tree 5000 100
printf '%s:%s\n' "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" >"$work/s3fs.passwd"
chmod 600 "$work/s3fs.passwd"

mount_tool() {  # tool mountpoint
  local tool=$1 mnt=$2
  mkdir -p "$mnt"
  case $tool in
    quillfs) "$quillfs" --endpoint "$endpoint" -o allow_other "$bucket:" "$mnt" ;;
    quillfs-nometa) "$quillfs" --metadata=false --endpoint "$endpoint" -o allow_other "$bucket:" "$mnt" ;;
    quillfs-base) "$quillfs_base" --endpoint "$endpoint" -o allow_other "$bucket:" "$mnt" ;;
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

# rsync -a SRC/ MOUNT_DIR: prints the elapsed time, or "failed"; the
# number of files it copied goes to $work/rsync.count.
rsync_into() {
  local start end
  start=$(now)
  if ! timeout "$limit" rsync -a --stats "$1/" "$2/" >"$work/rsync.out" 2>"$work/last.err"; then
    echo "failed"
    sed 's/^/    /' "$work/last.err" | tail -3 >&2
    return
  fi
  end=$(now)
  sed -n 's/^Number of regular files transferred: //p' "$work/rsync.out" | tr -d , >"$work/rsync.count"
  echo "$end - $start" | bc -l
}

declare -A result
mib=256
all_tools="quillfs quillfs-nometa quillfs-base s3fs rclone"
default_tools="quillfs quillfs-nometa${quillfs_base:+ quillfs-base} s3fs rclone"
tools=${BENCH_TOOLS:-$default_tools}
metrics="write read create ls find rsync1 rsync2 recopied"
for tool in $all_tools; do
  for m in $metrics; do result[$tool,$m]=failed; done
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
  mount_tool "$tool" "$mnt"
  result[$tool,rsync1]=$(rsync_into "$work/rsync-src" "$mnt/r-$tool")
  unmount_tool "$mnt"
  mount_tool "$tool" "$mnt"
  rm -f "$work/rsync.count"
  result[$tool,rsync2]=$(rsync_into "$work/rsync-src" "$mnt/r-$tool")
  [[ -s $work/rsync.count ]] && result[$tool,recopied]=$(cat "$work/rsync.count")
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
# How many times faster quillfs (as mounted by default) is than the given
# peers, the best of them when several (higher is better).
ratio() {  # metric peer...
  local metric=$1 q=${result[quillfs,$1]} best="" v peer
  shift
  [[ $q == failed ]] && { echo "-"; return; }
  for peer in "$@"; do
    v=${result[$peer,$metric]}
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

shown_tools=$tools
columns() {  # label value-of-each-tool... -> one row
  local label=$1
  shift
  printf '%-34s' "$label"
  printf ' %14s' "$@"
  printf '\n'
}
row() {  # format metric label curl-column
  local format=$1 metric=$2 label=$3 curl=$4 values=() tool
  for tool in $shown_tools; do values+=("$($format "${result[$tool,$metric]}")"); done
  if [[ $format == count ]]; then
    columns "$label" "${values[@]}" "$curl" - -
  else
    columns "$label" "${values[@]}" "$curl" "$(ratio "$metric" s3fs)" "$(ratio "$metric" s3fs rclone)"
  fi
}
count() { echo "$1"; }

echo
columns "measurement" $shown_tools curl "vs s3fs" "vs best"
for metric in write read; do
  row rate "$metric" "sequential $metric 256 MiB" "$(rate "${result[curl,$metric]}")"
done
row secs create "create 1,000 files of 4 KiB" -
row secs ls "ls -l of 10,000 entries" -
row secs find "find over 5,000 files" -
row secs rsync1 "rsync -a of 2,000 files" -
row secs rsync2 "rsync -a again (nothing to copy)" -
row count recopied "  files copied again" -
echo
for metric in write read; do
  echo "quillfs $metric throughput of raw (curl): $(raw_share "$metric")"
done
