#!/usr/bin/env bash
# quillfs's node cache (--cache-dir) against the caches of s3fs (use_cache)
# and rclone (--vfs-cache-mode full), on one Ceph gateway started here:
#   - random 4 KiB reads with O_DIRECT (each read reaches the tool, none is
#     answered by the kernel's page cache) after one sequential pass over a
#     1 GiB file on the same mount, 1 in flight and io_uring 16 x 4;
#   - two epochs over a tree of 1,000 files of 1 MiB, the second by a new
#     process (a remount) that finds the cache the first left, and the GETs
#     of object data the gateway logged during the second;
#   - two mounts of the same bucket (two volumes on one node) reading the
#     same 1 GiB one after the other, and the GETs of data of the second
#     (quillfs's mounts share their node's cache; each peer mount has a
#     cache directory of its own, as its volumes would);
#   - the first, cold sequential read of 1 GiB: quillfs with the cache
#     (which it fills) against quillfs without.
# Other programs load the machine: the figures are noisy, compare the
# ratios of one run. Every measurement is bounded (BENCH_TIMEOUT seconds).
#   BENCH_FIO_SECONDS   length of each random-read run (default 10)
#   BENCH_STORE_RTT_MS  milliseconds of round trip added to every request, by the
#                       delaying proxy of bench/quillfs, as to a store across a
#                       network (default 0: the gateway on loopback, at once)
#   BENCH_TOOLS         default "cached s3fs-cache rclone-full"
#   BENCH_PARTS         only these parts of the run (default "random epoch volumes cold")
# Run it through bench/run.sh, or:
#   bench-lock test/harness/isolated bench/quillfs-cache/run.sh build
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/test/harness/lib.sh"
limit=${BENCH_TIMEOUT:-300}
fio_seconds=${BENCH_FIO_SECONDS:-10}
endpoint=http://127.0.0.1:7480
bucket=bench-cache
export AWS_ACCESS_KEY_ID=TESTKEY AWS_SECRET_ACCESS_KEY=TESTSECRET
for tool in fio curl jq bc; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/bench-cache.XXXXXX")
cleanup() {
  local m
  for m in "$work"/mnt/*; do
    mountpoint -q "$m" 2>/dev/null && { umount "$m" 2>/dev/null || umount -l "$m"; }
  done
  [[ -n ${proxy_pid:-} ]] && kill "$proxy_pid" 2>/dev/null
  "$root/test/harness/ceph/stop" "$work/ceph" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mnt" "$work/tmp"
quillfs=$work/quillfs  # a copy: a rebuild during the run changes nothing
cp "$build/cmd/quillfs/quillfs" "$quillfs"
export TMPDIR=$work/tmp
MEMSTORE_BYTES=${MEMSTORE_BYTES:-3G} RGW_GC_MIN_WAIT=2 RGW_GC_PERIOD=2 \
  "$root/test/harness/ceph/start" "$work/ceph" >/dev/null
rgw_log=$work/ceph/cluster/logs/client.rgw.a.log
(umask 077 && s3_curl_config "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" >"$work/s3.curl")
s3curl=(curl -sSf -K "$work/s3.curl")
printf '%s:%s\n' "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" >"$work/s3fs.passwd"
chmod 600 "$work/s3fs.passwd"
touch "$work/rclone.conf"
now() { date +%s.%N; }
timed() {  # COMMAND... -> elapsed seconds, or "failed"
  local start end
  start=$(now)
  if ! timeout "$limit" "$@" >/dev/null 2>"$work/last.err"; then
    echo failed
    tail -3 "$work/last.err" | sed 's/^/    /' >&2
    return
  fi
  end=$(now)
  echo "$end - $start" | bc -l
}
# GETs of object data the gateway has logged so far (not listings: those
# name no key).
data_gets() {
  grep -cE "\"GET /$bucket/[^? ]+ HTTP" "$rgw_log" 2>/dev/null || true
}
heads() { grep -cE "\"HEAD /$bucket/" "$rgw_log" 2>/dev/null || true; }

rtt_ms=${BENCH_STORE_RTT_MS:-0}
if [[ $rtt_ms != 0 ]]; then
  "$build/bench/quillfs/quillfs_bench_delay_proxy" 7481 7480 "$rtt_ms" >"$work/proxy.out" &
  proxy_pid=$!
  wait_until --while "$proxy_pid" 5 grep -q ready "$work/proxy.out" ||
    { echo "the delaying proxy did not start" >&2; exit 1; }
  endpoint=http://127.0.0.1:7481
  echo "every request takes $rtt_ms ms more: the store is behind a delaying proxy" >&2
fi

mount_tool() {  # tool mountpoint cache_dir
  local tool=$1 mnt=$2 cache=$3
  mkdir -p "$mnt" "$cache"
  case $tool in
    plain) "$quillfs" --endpoint "$endpoint" -o allow_other "$bucket:" "$mnt" ;;
    cached) "$quillfs" --endpoint "$endpoint" -o allow_other --cache-dir "$cache" --cache-size 4G \
              "$bucket:" "$mnt" ;;
    s3fs-cache) s3fs "$bucket" "$mnt" -o "url=$endpoint,use_path_request_style,allow_other,mp_umask=000,passwd_file=$work/s3fs.passwd,use_cache=$cache" ;;
    rclone-full) env -u AWS_CA_BUNDLE RCLONE_CONFIG="$work/rclone.conf" rclone mount ":s3:$bucket" "$mnt" \
                   --daemon --allow-other --s3-provider=Other --s3-env-auth=true "--s3-endpoint=$endpoint" \
                   --vfs-cache-mode full --vfs-cache-max-size 4G --cache-dir "$cache" ;;
  esac
  wait_until 10 mountpoint -q "$mnt" && return 0
  echo "$tool did not mount" >&2
  return 1
}
no_daemon_of() { [[ -z $(processes_with_arg "$1") ]]; }  # mountpoint
unmount_tool() {  # mountpoint: unmounts, and waits (30 s at most) until nothing serves it
  umount "$1" 2>/dev/null || umount -l "$1"
  wait_until 30 no_daemon_of "$1" && return 0
  echo "a daemon of $1 is still running" >&2
}
fio_iops() {  # file depth jobs -> IOPS of random 4 KiB reads with O_DIRECT, or "failed"
  if timeout "$limit" fio --name=random --filename="$1" --readonly --rw=randread --bs=4k --direct=1 \
    --ioengine="$([[ $2 == 1 ]] && echo psync || echo io_uring)" --iodepth="$2" --numjobs="$3" \
    --group_reporting --time_based --runtime="$fio_seconds" --randrepeat=0 \
    --output-format=json --output="$work/fio.json" >/dev/null 2>"$work/last.err"; then
    jq '[.jobs[].read.iops] | add' "$work/fio.json"
  else
    echo failed
    tail -3 "$work/last.err" | sed 's/^/    /' >&2
  fi
}

parts=" ${BENCH_PARTS:-random epoch volumes cold} "
part() { [[ $parts == *" $1 "* ]]; }
echo "preparing: a 1 GiB file and a tree of 1,000 files of 1 MiB" >&2
"${s3curl[@]}" -X PUT "$endpoint/$bucket" >/dev/null
head -c $((1 << 30)) /dev/urandom >"$work/big.bin"
"${s3curl[@]}" -T "$work/big.bin" "$endpoint/$bucket/big.bin"
rm -f "$work/big.bin"
if part epoch; then
  mkdir -p "$work/epoch"
  head -c $((1000 << 20)) /dev/urandom | split -b 1M -d -a 4 - "$work/epoch/f"
  mount_tool plain "$work/mnt/fill" "$work/unused"
  cp -r "$work/epoch" "$work/mnt/fill/epoch"
  unmount_tool "$work/mnt/fill"
  rm -rf "$work/epoch"
fi
epoch() { find "$1/epoch" -type f -print0 | xargs -0 -P 8 -n 50 cat >/dev/null; }
export -f epoch

declare -A result
tools=${BENCH_TOOLS:-cached s3fs-cache rclone-full}
for tool in $tools; do
  echo "$tool" >&2
  mnt=$work/mnt/$tool
  if part random; then  # random reads after one pass in order, on the same mount
    rm -rf "$work/cache-$tool" && mount_tool "$tool" "$mnt" "$work/cache-$tool"
    timeout "$limit" dd if="$mnt/big.bin" of=/dev/null bs=1M status=none
    result[$tool,random1]=$(fio_iops "$mnt/big.bin" 1 1)
    result[$tool,random64]=$(fio_iops "$mnt/big.bin" 16 4)
    unmount_tool "$mnt"
  fi
  if part epoch; then  # two epochs, a remount between them
    rm -rf "$work/cache-$tool" && mount_tool "$tool" "$mnt" "$work/cache-$tool"
    result[$tool,epoch1]=$(timed bash -c "epoch $mnt")
    unmount_tool "$mnt"
    mount_tool "$tool" "$mnt" "$work/cache-$tool"
    before=$(data_gets) heads_before=$(heads)
    result[$tool,epoch2]=$(timed bash -c "epoch $mnt")
    result[$tool,epoch2-gets]=$(($(data_gets) - before))
    result[$tool,epoch2-heads]=$(($(heads) - heads_before))
    unmount_tool "$mnt"
  fi
  if part volumes; then  # two volumes of one bucket on the node
    rm -rf "$work/cache-$tool" "$work/cache-$tool-2"
    second_cache=$work/cache-$tool-2
    [[ $tool == cached ]] && second_cache=$work/cache-$tool  # the node's one cache
    mount_tool "$tool" "$mnt" "$work/cache-$tool" && mount_tool "$tool" "$mnt-2" "$second_cache"
    result[$tool,first-volume]=$(timed dd if="$mnt/big.bin" of=/dev/null bs=1M)
    before=$(data_gets)
    result[$tool,second-volume]=$(timed dd if="$mnt-2/big.bin" of=/dev/null bs=1M)
    result[$tool,second-gets]=$(($(data_gets) - before))
    unmount_tool "$mnt" && unmount_tool "$mnt-2"
  fi
done
# The first read, cold: with the cache (empty, filled by this read) and
# without, alternately, three times each.
for round in 1 2 3; do
  part cold || break
  for tool in plain cached; do
    mnt=$work/mnt/cold-$tool
    rm -rf "$work/cache-cold" && mount_tool "$tool" "$mnt" "$work/cache-cold"
    result[$tool,cold$round]=$(timed dd if="$mnt/big.bin" of=/dev/null bs=1M)
    unmount_tool "$mnt"
  done
done

shown() {  # value unit
  [[ $1 == failed || -z $1 ]] && { echo "-"; return; }
  case $2 in
    iops) printf '%.0f IOPS' "$1" ;;
    secs) printf '%.2f s' "$1" ;;
    count) printf '%d' "$1" ;;
  esac
}
ratio() {  # unit quillfs other -> how many times better quillfs is
  [[ $2 == failed || $3 == failed || -z $2 || -z $3 ]] && { echo "-"; return; }
  if [[ $1 == secs ]]; then printf '%.2fx' "$(echo "$3 / $2" | bc -l)"
  else printf '%.2fx' "$(echo "$2 / $3" | bc -l)"; fi
}
[[ $rtt_ms == 0 ]] || echo "(every request to the store took $rtt_ms ms more)"
printf '\n%-46s %12s %12s %12s %9s %9s\n' "node cache (noisy: a loaded machine)" quillfs "s3fs cache" \
  "rclone full" "vs s3fs" "vs rclone"
for row in "random1:iops:random 4 KiB O_DIRECT, 1 in flight, warm" \
  "random64:iops:random 4 KiB O_DIRECT, 16 x 4, warm" \
  "epoch1:secs:epoch 1: 1,000 files of 1 MiB, fresh cache" \
  "epoch2:secs:epoch 2 after a remount" \
  "epoch2-gets:count:  GETs of data in epoch 2" \
  "epoch2-heads:count:  HEADs in epoch 2" \
  "first-volume:secs:first volume reads 1 GiB" \
  "second-volume:secs:second volume of the bucket reads it" \
  "second-gets:count:  GETs of data of the second volume"; do
  IFS=: read -r metric unit label <<<"$row"
  q=${result[cached,$metric]:-failed} s=${result[s3fs-cache,$metric]:-failed} r=${result[rclone-full,$metric]:-failed}
  vs_s=- vs_r=-
  [[ $unit == count ]] || { vs_s=$(ratio "$unit" "$q" "$s") vs_r=$(ratio "$unit" "$q" "$r"); }
  # Rows of parts not run are left out.
  [[ $q$s$r == failedfailedfailed ]] && continue
  printf '%-46s %12s %12s %12s %9s %9s\n' "$label" "$(shown "$q" "$unit")" "$(shown "$s" "$unit")" \
    "$(shown "$r" "$unit")" "$vs_s" "$vs_r"
done
if part epoch; then
  for tool in cached s3fs-cache rclone-full; do
    e1=${result[$tool,epoch1]:-failed} e2=${result[$tool,epoch2]:-failed}
    printf '%-46s %12s\n' "epoch 2 against epoch 1, $tool" "$(ratio secs "$e2" "$e1")"
  done
fi
if part cold; then
  median() { printf '%s\n' "$@" | grep -v '^failed$' | sort -g | sed -n 2p; }
  plain=$(median "${result[plain,cold1]}" "${result[plain,cold2]}" "${result[plain,cold3]}")
  cached=$(median "${result[cached,cold1]}" "${result[cached,cold2]}" "${result[cached,cold3]}")
  printf '%-46s %12s %12s %12s\n' "cold sequential read 1 GiB (median of 3)" "$(shown "$cached" secs)" \
    "without: $(shown "$plain" secs)" "$(ratio secs "$cached" "$plain")"
fi
echo "(vs: above 1.00x quillfs is ahead; the cold read compares quillfs with its cache to"
echo " quillfs without, where 0.91x or more keeps the first read within 10%)"
