#!/usr/bin/env bash
# quillfs against s3fs and rclone, and curl as the store's own limit, all on
# one Ceph gateway started here, interleaved in one run:
#   - sequential write of 1 GiB until the store holds it (dd conv=fsync,
#     then until a HEAD finds it whole: rclone uploads after close), then a cold
#     sequential read of 1 GiB; 4 readers of 4 files of 256 MiB at once;
#   - random 4 KiB reads over the 1 GiB file with fio, 1 in flight and
#     io_uring depth 16 x 4 jobs, cold and then warm (on the same mount,
#     after one sequential read of the file);
#   - a second sequential read on the same mount (what a cache gives);
#   - creating 1,000 files of 4 KiB (until closed, and until the store
#     lists them all), `ls -l` of a directory of 10,000
#     entries, `find` over 5,000 files (50 directories of 100), and both
#     again while the kernel drops its dentries and inodes every 0.2 s (as
#     under memory pressure);
#   - extracting a tree (/usr/include, links dereferenced) until every file
#     is closed (and until the store lists them all), then `tar c`, `ls -lR`,
#     `find` and `rm -rf` of it;
#   - `rsync -a` of a local tree of 2,000 files with modes and times of
#     their own into the mount, twice on fresh mounts: the second run must
#     find every file up to date (its count of files copied again is shown);
#   - 20 volumes (mounts of 20 prefixes) writing 128 MiB each at once until
#     in the store: the time and the peak RSS of all daemons together;
#   - peak RSS and CPU seconds of each tool's daemon for every workload.
# rclone runs with --vfs-cache-mode writes, as its users run it (uploads
# after close; --vfs-write-back=0s so that they start at once). The warm
# rows (second read, warm random reads) compare caches with caches: quillfs
# --cache-dir ("cached") with s3fs use_cache ("s3fs-cache") and rclone
# --vfs-cache-mode full ("rclone-full"); the other rows compare the tools
# without a read cache. "wb" is quillfs --write-back, measured on the
# writing workloads.
# The objects listed carry modes, owners and times in s3fs's metadata
# layout; quillfs shows them (a HEAD per entry, as s3fs), "nometa" is
# quillfs with --metadata=false (no request per entry), measured on the
# metadata workloads and the sequential transfers.
# The raw limits: curl with one request, and with requests in parallel,
# each by a process of its own (8 or 16 multipart parts, 8 or 32 ranged
# GETs), and 64 random 4 KiB GETs.
# "Cold" means a fresh mount (no cache of the tool or of the kernel). Every
# measurement is bounded by a timeout (BENCH_TIMEOUT seconds, 300).
#   BENCH_TOOLS         tools measured (default "quillfs wb dynamic cached nometa s3fs
#                       s3fs-cache rclone rclone-full"; "buf64" is quillfs --write-buffer 64M,
#                       measured on large writes, reads and the 20 volumes;
#                       "dynamic" is the same quillfs linked with the shared libraries,
#                       compared with the static one in a table of its own, with the
#                       binary sizes; "cached" is quillfs with its read cache,
#                       measured on the reads only; "nometa" is quillfs with
#                       --metadata=false; "before" is the quillfs at BENCH_BEFORE,
#                       an older build, measured as quillfs is (but for the 20 volumes)
#                       and compared with it in a table of its own;
#                       "metrics" is quillfs serving its metrics (--metrics-dir) with a
#                       scrape every second, "unmetered" the same source built with
#                       -DMETRICS=OFF, which counts nothing: both measured on write,
#                       cold read, create and random 4 KiB at 16 x 4, in a table of
#                       their own with quillfs, which counts and is not scraped)
#   BENCH_REPEAT        interleaved repetitions, medians printed (default 1)
#   BENCH_FIO_SECONDS   length of each random-read run (default 10)
#   BENCH_TREE          directory to extract (default /usr/include)
#   BENCH_STORE_RTT_MS  milliseconds of round trip added to every request of the
#                       measurements, by a proxy in front of the gateway, as to a store
#                       across a network (default 0: the gateway on loopback, at once)
#   BENCH_QUILLFS_OPTS  extra quillfs options, split at blanks
#   BENCH_RAW           0: leave out the store's raw limits (curl), which write 2 GiB more
#                       into the gateway's memory (default 1)
#   BENCH_WORKLOADS     only these workloads, by the names of their figures (blank
#                       separated, for example "extract findx"; a workload that reads a
#                       tree needs the one that makes it; the trees made are removed through
#                       the store's API unless "rm" is named); default: all
# Mounts, files and the gateway live under one scratch directory
# (BENCH_DIR, default /var/tmp), removed at the end, also on failure.
# Run it through bench/run.sh, or: test/harness/isolated bench/quillfs/run.sh build
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/test/harness/lib.sh"
limit=${BENCH_TIMEOUT:-300}
repeat=${BENCH_REPEAT:-1}
fio_seconds=${BENCH_FIO_SECONDS:-10}
tree=${BENCH_TREE:-/usr/include}
read -r -a quillfs_extra <<<"${BENCH_QUILLFS_OPTS:-}"
endpoint=http://127.0.0.1:7480
gateway=$endpoint  # the store itself, never delayed: what the benchmark asks of it is not measured
bucket=bench-quillfs
export AWS_ACCESS_KEY_ID=TESTKEY AWS_SECRET_ACCESS_KEY=TESTSECRET
populate=$build/bench/quillfs/quillfs_bench_populate
for tool in fio curl jq bc; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/bench-quillfs.XXXXXX")
cleanup() {
  local m
  for m in "$work"/mnt/*; do
    mountpoint -q "$m" 2>/dev/null && { umount "$m" 2>/dev/null || umount -l "$m"; }
  done
  [[ -n ${proxy_pid:-} ]] && kill "$proxy_pid" 2>/dev/null
  [[ -n ${scraper_pid:-} ]] && kill "$scraper_pid" 2>/dev/null
  "$root/test/harness/ceph/stop" "$work/ceph" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mnt" "$work/tmp"
quillfs=$work/quillfs  # a copy: a rebuild during the run changes nothing
cp "$build/cmd/quillfs/quillfs" "$quillfs"
quillfs_dynamic=$work/quillfs-dynamic
ninja -C "$build" quillfs-dynamic >/dev/null
cp "$build/cmd/quillfs/quillfs-dynamic" "$quillfs_dynamic"
quillfs_before=$work/quillfs-before
[[ -z ${BENCH_BEFORE:-} ]] || cp "$BENCH_BEFORE" "$quillfs_before"
quillfs_unmetered=$work/quillfs-unmetered
if [[ " ${BENCH_TOOLS:-} " == *" unmetered "* ]]; then
  echo "building the quillfs that counts nothing (-DMETRICS=OFF)" >&2
  cmake -S "$root" -B "$work/build-unmetered" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMETRICS=OFF \
    -DKUBELET_E2E=OFF >/dev/null
  ninja -C "$work/build-unmetered" -j "${JOBS:-$(nproc)}" quillfs >/dev/null
  cp "$work/build-unmetered/cmd/quillfs/quillfs" "$quillfs_unmetered"
fi
export TMPDIR=$work/tmp  # the tools' spill and cache files
# The gateway's garbage collection frees removed objects within seconds:
# with its default wait of 30 s, the workloads fill the memory store first.
MEMSTORE_BYTES=${MEMSTORE_BYTES:-8G} RGW_GC_MIN_WAIT=2 RGW_GC_PERIOD=2 \
  "$root/test/harness/ceph/start" "$work/ceph" >/dev/null

(umask 077 && s3_curl_config "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" >"$work/s3.curl")
s3curl=(curl -sSf -K "$work/s3.curl")
export endpoint gateway bucket work populate
workload=(bash "$root/bench/quillfs/workloads.sh")
now() { date +%s.%N; }

# timed COMMAND... -> prints the elapsed seconds of the command, or "failed"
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

gib=$((1 << 30))
echo "preparing: 1 GiB and 4 x 256 MiB files, 10,000-entry directory, 5,000-file tree, $tree" >&2
head -c $gib /dev/urandom >"$work/src.bin"
"$populate" "$endpoint" "$bucket" ls 10000
"$populate" "$endpoint" "$bucket" tree 5000 100
"${s3curl[@]}" -T "$work/src.bin" "$endpoint/$bucket/raw/src.bin"
for i in 1 2 3 4; do
  dd if="$work/src.bin" of="$work/quarter$i.bin" bs=1M count=256 skip=$(((i - 1) * 256)) status=none
  "${s3curl[@]}" -T "$work/quarter$i.bin" "$endpoint/$bucket/raw/quarter$i.bin"
done
mkdir "$work/parts" && split -b 8M -d -a 4 "$work/src.bin" "$work/parts/p"  # raw multipart
head -c $((128 << 20)) "$work/src.bin" >"$work/part128.bin"  # what each of many volumes writes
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
tar -c -h --hard-dereference -f "$work/tree.tar" -C "$(dirname "$tree")" "$(basename "$tree")" 2>/dev/null || true
tree_files=$(tar -t -f "$work/tree.tar" | grep -vc '/$' || true)
tree_mib=$(($(stat -c %s "$work/tree.tar") >> 20))
printf '%s:%s\n' "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" >"$work/s3fs.passwd"
chmod 600 "$work/s3fs.passwd"
touch "$work/rclone.conf"  # rclone reads no configuration of the machine's
# From here on every tool, curl too, meets the store through the proxy.
rtt_ms=${BENCH_STORE_RTT_MS:-0}
if [[ $rtt_ms != 0 ]]; then
  ninja -C "$build" quillfs_bench_delay_proxy >/dev/null
  "$build/bench/quillfs/quillfs_bench_delay_proxy" 7481 7480 "$rtt_ms" >"$work/proxy.out" &
  proxy_pid=$!
  wait_until --while "$proxy_pid" 5 grep -q ready "$work/proxy.out" ||
    { echo "the delaying proxy did not start" >&2; exit 1; }
  endpoint=http://127.0.0.1:7481
  echo "every request takes $rtt_ms ms more: the store is behind a delaying proxy" >&2
fi

mount_tool() {  # tool mountpoint [prefix]: mounts the bucket, or PREFIX in it
  local tool=$1 mnt=$2 prefix=${3:-}
  mkdir -p "$mnt"
  # A cache of files on disk outlives its mount: every mount starts cold.
  rm -rf "$work/s3fs-cache" "$work/tmp/rclone-$(basename "$mnt")"
  case $tool in
    quillfs) "$quillfs" --endpoint "$endpoint" -o allow_other "${quillfs_extra[@]}" "$bucket:$prefix" "$mnt" ;;
    wb) "$quillfs" --endpoint "$endpoint" -o allow_other --write-back "${quillfs_extra[@]}" "$bucket:$prefix" "$mnt" ;;
    buf64) "$quillfs" --endpoint "$endpoint" -o allow_other --write-buffer 64M "${quillfs_extra[@]}" \
             "$bucket:$prefix" "$mnt" ;;
    dynamic) "$quillfs_dynamic" --endpoint "$endpoint" -o allow_other "${quillfs_extra[@]}" "$bucket:" "$mnt" ;;
    cached) mkdir -p "$work/cache"
            "$quillfs" --endpoint "$endpoint" -o allow_other --cache-dir "$work/cache" --cache-size 2G \
              "${quillfs_extra[@]}" "$bucket:" "$mnt" ;;
    nometa) "$quillfs" --endpoint "$endpoint" -o allow_other --metadata=false "${quillfs_extra[@]}" \
              "$bucket:" "$mnt" ;;
    before) "$quillfs_before" --endpoint "$endpoint" -o allow_other "${quillfs_extra[@]}" "$bucket:" "$mnt" ;;
    unmetered) "$quillfs_unmetered" --endpoint "$endpoint" -o allow_other "${quillfs_extra[@]}" "$bucket:" "$mnt" ;;
    metrics) rm -rf "$work/metrics" && mkdir -p "$work/metrics"
             "$quillfs" --endpoint "$endpoint" -o allow_other --metrics-dir "$work/metrics" \
               "${quillfs_extra[@]}" "$bucket:" "$mnt" &&
             scrape_every_second "$work/metrics" ;;
    s3fs|s3fs-cache)
      local cache=""
      [[ $tool == s3fs-cache ]] && cache=",use_cache=$work/s3fs-cache"
      s3fs "$bucket${prefix:+:/$prefix}" "$mnt" \
        -o "url=$endpoint,use_path_request_style,allow_other,mp_umask=000,passwd_file=$work/s3fs.passwd$cache" ;;
    # As its users run it: written files go through its cache on disk, and
    # are uploaded at once after close (not after its default 5 s). "full"
    # caches what is read, too. (AWS_CA_BUNDLE, when set for https, breaks
    # rclone's plain-http client.)
    rclone|rclone-full)
      env -u AWS_CA_BUNDLE RCLONE_CONFIG="$work/rclone.conf" rclone mount ":s3:$bucket${prefix:+/$prefix}" "$mnt" \
        --daemon --allow-other --s3-provider=Other --s3-env-auth=true "--s3-endpoint=$endpoint" \
        --vfs-cache-mode "$([[ $tool == rclone-full ]] && echo full || echo writes)" --vfs-write-back=0s \
        --cache-dir "$work/tmp/rclone-$(basename "$mnt")" ;;
  esac
  wait_until 10 mountpoint -q "$mnt" && return 0
  echo "$tool did not mount" >&2
  return 1
}
# Reads the metrics of the mount in DIR every second, as Prometheus would,
# until unmount_tool stops it.
scrape_every_second() {  # dir
  local socket
  for _ in $(seq 100); do socket=$(find "$1" -type s | head -1); [[ -n $socket ]] && break; sleep 0.1; done
  (while sleep 1; do curl -sf --max-time 5 --unix-socket "$socket" http://quillfs/metrics >/dev/null || true; done) &
  scraper_pid=$!
}
no_daemon_of() { [[ -z $(processes_with_arg "$1") ]]; }  # mountpoint
daemon_of() {  # mountpoint -> pid of the process serving it: the newest of them
  local pid
  pid=$(processes_with_arg "$1" | tail -1)
  [[ -n $pid ]] || { echo "no process serves $1" >&2; return 1; }
  echo "$pid"
}
cpu_seconds() {  # pid -> user + system CPU seconds so far
  local fields
  read -r -a fields <<<"$(sed 's/^.*) //' "/proc/$1/stat")"
  echo "(${fields[11]} + ${fields[12]}) / $(getconf CLK_TCK)" | bc -l
}
unmount_tool() {  # mountpoint: unmounts and waits (30 s at most) until no daemon of it is left
  if [[ -n ${scraper_pid:-} ]]; then
    kill "$scraper_pid" 2>/dev/null
    wait "$scraper_pid" 2>/dev/null || true
    scraper_pid=
  fi
  umount "$1" 2>/dev/null || umount -l "$1"
  wait_until 30 no_daemon_of "$1" && return 0
  echo "a daemon of $1 is still running" >&2
}
peak_rss_mib() {  # pid -> VmHWM in MiB
  awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# Results: result[tool,metric] holds one figure per repetition (blank
# separated); the daemons' peak RSS and CPU seconds likewise.
declare -A result rss cpu
record() {  # array tool metric figure
  local -n into=$1
  into[$2,$3]="${into[$2,$3]:-} $4"
}

# fio drops the kernel's cache of the file before it starts unless told not
# to: a warm run must find what the sequential read left there.
fio_iops() {  # file depth jobs -> the IOPS of random 4 KiB reads, or "failed"
  if timeout "$limit" fio --name=random --filename="$1" --readonly --rw=randread --bs=4k \
    --ioengine="$([[ $2 == 1 ]] && echo psync || echo io_uring)" --iodepth="$2" --numjobs="$3" \
    --group_reporting --time_based --runtime="$fio_seconds" --randrepeat=0 --invalidate=0 \
    --output-format=json --output="$work/fio.json" >/dev/null 2>"$work/last.err"; then
    jq '[.jobs[].read.iops] | add' "$work/fio.json"
  else
    echo failed
    tail -3 "$work/last.err" | sed 's/^/    /' >&2
  fi
}

selected() {  # metrics -> whether BENCH_WORKLOADS asks for one of them
  local metric
  [[ -z ${BENCH_WORKLOADS:-} || $1 == rm-big ]] && return 0
  for metric in ${1//\// }; do [[ " $BENCH_WORKLOADS " == *" $metric "* ]] && return 0; done
  return 1
}

# measure TOOL METRICS KIND ARGS...: runs a workload on a fresh mount of TOOL
# at $mnt and records its figure under METRIC; KIND "secs" times the command
# ARGS, "fio" runs fio_iops ARGS. METRICS "first/again" runs it twice on the
# same mount, recording both; with KIND "durable", "closed/stored" runs the
# workload closed_then_stored ARGS once and records both of its times. The
# daemon's figures go under the last metric.
measure() {
  local tool=$1 metrics=$2 kind=$3 pid cpu0 metric
  shift 3
  selected "$metrics" || return 0
  if ! mount_tool "$tool" "$mnt" || ! pid=$(daemon_of "$mnt"); then
    for metric in ${metrics//\// }; do record result "$tool" "$metric" failed; done
    return
  fi
  cpu0=$(cpu_seconds "$pid")
  if [[ $kind == durable ]]; then
    # One run, two figures: until every file is closed, and until the store
    # has them all (the workload notes the first).
    rm -f "$work/closed.secs"
    metric=$(timed "$@")
    record result "$tool" "${metrics%/*}" "$([[ $metric == failed ]] && echo failed || cat "$work/closed.secs")"
    record result "$tool" "${metrics#*/}" "$metric"
  fi
  for metric in ${metrics//\// }; do
    if [[ $kind == durable ]]; then
      continue
    elif [[ $kind == secs ]]; then
      record result "$tool" "$metric" "$(timed "$@")"
    else
      # Warm: the file has been read once, in order, on this mount.
      [[ $metric == *-warm ]] && timeout "$limit" dd if="$1" of=/dev/null bs=1M status=none
      record result "$tool" "$metric" "$(fio_iops "$@")"
    fi
  done
  if kill -0 "$pid" 2>/dev/null; then
    record rss "$tool" "$metric" "$(peak_rss_mib "$pid")"
    record cpu "$tool" "$metric" "$(echo "$(cpu_seconds "$pid") - $cpu0" | bc -l)"
  fi
  unmount_tool "$mnt"
}

raw_random() {  # count parallel -> IOPS of COUNT random 4 KiB GETs, PARALLEL at once
  local config=$work/random.curl seconds i offset
  for ((i = 0; i < $1; i++)); do
    ((i == 0)) || echo next
    offset=$(((RANDOM * 32768 + RANDOM) % (gib / 4096) * 4096))
    printf 'url = "%s"\nrange = "%d-%d"\noutput = "/dev/null"\nfail\n' \
      "$endpoint/$bucket/raw/src.bin" "$offset" "$((offset + 4095))"
    cat "$work/s3.curl"
  done >"$config"
  seconds=$(timed curl -sS --parallel --parallel-max "$2" -K "$config")
  [[ $seconds == failed ]] && { echo failed; return; }
  echo "$1 / $seconds" | bc -l
}
# The store's limits with several client processes: one curl is bound by
# its own CPU before the gateway is.
measure_raw() {
  record result curl write "$(timed "${s3curl[@]}" -T "$work/src.bin" "$endpoint/$bucket/raw/put.bin")"
  record result curl write-parallel "$(timed "${workload[@]}" raw_multipart raw/multipart.bin 8)"
  record result curl write-parallel16 "$(timed "${workload[@]}" raw_multipart raw/multipart.bin 16)"
  "${s3curl[@]}" -X DELETE "$endpoint/$bucket/raw/put.bin" >/dev/null || true
  "${s3curl[@]}" -X DELETE "$endpoint/$bucket/raw/multipart.bin" >/dev/null || true
  record result curl read "$(timed "${s3curl[@]}" -o /dev/null "$endpoint/$bucket/raw/src.bin")"
  record result curl read-parallel "$(timed "${workload[@]}" raw_ranged_gets raw/src.bin 8)"
  record result curl read-parallel32 "$(timed "${workload[@]}" raw_ranged_gets raw/src.bin 32)"
  record result curl readers4 "$(timed "${workload[@]}" raw_four_readers)"
  record result curl random1-cold "$(raw_random 300 1)"
  record result curl random64-cold "$(raw_random 3000 64)"
}

tools=${BENCH_TOOLS:-quillfs wb dynamic cached nometa s3fs s3fs-cache rclone rclone-full}
measure_reads() {  # tool
  measure "$1" read secs dd if="$mnt/raw/src.bin" of=/dev/null bs=1M
  measure "$1" reread-first/reread secs dd if="$mnt/raw/src.bin" of=/dev/null bs=1M
  measure "$1" readers4 secs "${workload[@]}" four_readers "$mnt/raw"
  measure "$1" random1-cold/random1-warm fio "$mnt/raw/src.bin" 1 1
  measure "$1" random64-cold/random64-warm fio "$mnt/raw/src.bin" 16 4
}
# rsync twice, each on a fresh mount; the files the second run copied
# again are counted (every one of them, where times do not persist).
measure_rsync() {  # tool
  rm -f "$work/rsync.count"
  measure "$1" rsync1 secs "${workload[@]}" rsync_tree "$work/rsync-src" "$mnt/r-$1" /dev/null
  measure "$1" rsync2 secs "${workload[@]}" rsync_tree "$work/rsync-src" "$mnt/r-$1" "$work/rsync.count"
  record result "$1" recopied "$(cat "$work/rsync.count" 2>/dev/null || echo failed)"
}
# Writes are timed until the files are closed and until the store has them
# all: tools that upload after close differ between the two.
measure_create() {  # tool
  measure "$1" create/create-stored durable "${workload[@]}" closed_then_stored "c-$1/" 1000 \
    create_files "$mnt/c-$1"
}
# What a round made goes before the next: by the tool's rm -rf, timed, when
# the removal is a workload asked for; otherwise by the store's API at the
# gateway, untimed (at 10 ms a tool's rm -rf of the tree takes minutes).
remove_trees() {  # tool name...: removes the trees NAME of the mount's root
  local tool=$1 name
  shift
  if selected rm; then
    measure "$tool" rm secs rm -rf "${@/#/$mnt/}"
    return
  fi
  for name in "$@"; do "$populate" "$gateway" "$bucket" "$name/" remove; done
}
measure_walks() {  # tool: ls -l and find, as they are and while the kernel evicts
  measure "$1" ls secs ls -l "$mnt/ls"
  measure "$1" find secs find "$mnt/tree"
  measure "$1" ls-evict secs "${workload[@]}" evicting ls -l "$mnt/ls"
  measure "$1" find-evict secs "${workload[@]}" evicting find "$mnt/tree"
}
measure_extract() {  # tool
  measure "$1" extract/extract-stored durable "${workload[@]}" closed_then_stored "x-$1/" "$tree_files" \
    extract "$work/tree.tar" "$mnt/x-$1"
}
measure_write() {  # tool: 1 GiB until the store holds it, then its removal
  measure "$1" write secs "${workload[@]}" write_durable "$work/src.bin" "$mnt/w-$1.bin" "w-$1.bin"
  measure "$1" rm-big secs rm -f "$mnt/w-$1.bin"
}
# 20 volumes of one node, each writing 128 MiB at once until durable: the
# time, and the peak memory of each tool's daemons.
volumes=20
measure_volumes() {  # tool
  selected volumes || return 0
  local i m pid secs total=0 most=0 rss_mib mounts=()
  for i in $(seq -w "$volumes"); do
    m=$work/mnt/vol$i
    mounts+=("$m")
    mount_tool "$1" "$m" "vol$i" || { record result "$1" volumes failed; return; }
  done
  secs=$(timed "${workload[@]}" many_writers "$work/part128.bin" w.bin "${mounts[@]}")
  for m in "${mounts[@]}"; do
    pid=$(daemon_of "$m") || continue
    rss_mib=$(peak_rss_mib "$pid")
    total=$(echo "$total + $rss_mib" | bc -l)
    (($(echo "$rss_mib > $most" | bc -l))) && most=$rss_mib
  done
  record result "$1" volumes "$secs"
  record result "$1" volumes-rss "$total"
  record result "$1" volumes-rss-max "$most"
  for m in "${mounts[@]}"; do rm -f "$m/w.bin"; unmount_tool "$m"; done
}
read -r -a tool_order <<<"$tools"
for ((round = 1; round <= repeat; round++)); do
  if [[ ${BENCH_RAW:-1} != 0 ]] && selected "write read readers4 random1-cold random64-cold"; then
    echo "round $round of $repeat: the store's raw limits" >&2
    measure_raw
  fi
  # Every other round runs the tools in reverse order, so that no tool
  # always meets the gateway right after the same neighbour's work.
  ordered=("${tool_order[@]}")
  if ((round % 2 == 0)); then
    for ((i = 0; i < ${#tool_order[@]}; i++)); do ordered[i]=${tool_order[${#tool_order[@]} - 1 - i]}; done
  fi
  for tool in "${ordered[@]}"; do
    echo "round $round: $tool" >&2
    mnt=$work/mnt/$tool
    case $tool in
      cached|s3fs-cache|rclone-full)  # what a cache gives: reads
        measure_reads "$tool" ;;
      buf64)  # a smaller write buffer: large transfers and many volumes
        measure_write "$tool"
        measure "$tool" read secs dd if="$mnt/raw/src.bin" of=/dev/null bs=1M
        measure_volumes "$tool" ;;
      wb)  # write-back changes the writing workloads
        measure_rsync "$tool"
        measure_create "$tool"
        measure_extract "$tool"
        remove_trees "$tool" "x-$tool" "c-$tool" "r-$tool"
        measure_write "$tool" ;;
      metrics|unmetered)
        measure_rsync "$tool"
        measure_create "$tool"
        remove_trees "$tool" "c-$tool"
        measure_write "$tool"
        measure "$tool" read secs dd if="$mnt/raw/src.bin" of=/dev/null bs=1M
        measure "$tool" random64-cold fio "$mnt/raw/src.bin" 16 4 ;;
      nometa)
        measure_rsync "$tool"
        measure_create "$tool"
        measure_walks "$tool"
        remove_trees "$tool" "c-$tool" "r-$tool"
        measure_write "$tool"
        measure "$tool" read secs dd if="$mnt/raw/src.bin" of=/dev/null bs=1M ;;
      *)
        measure_rsync "$tool"
        # Small files first: the gateway slows down once it holds large objects.
        measure_create "$tool"
        measure_walks "$tool"
        measure_extract "$tool"
        measure "$tool" tarc secs "${workload[@]}" tar_c "$mnt/x-$tool"
        measure "$tool" lsr secs ls -lR "$mnt/x-$tool"
        measure "$tool" findx secs find "$mnt/x-$tool"
        remove_trees "$tool" "x-$tool" "c-$tool" "r-$tool"
        measure_write "$tool"
        measure_reads "$tool"
        [[ $tool == dynamic || $tool == before ]] || measure_volumes "$tool" ;;
    esac
  done
done

median() {  # figures... -> their median, "failed" when none is a number
  local sorted
  mapfile -t sorted < <(printf '%s\n' "$@" | grep -v '^failed$' | sort -g)
  ((${#sorted[@]})) || { echo failed; return; }
  echo "${sorted[$((${#sorted[@]} / 2))]}"
}
# figure ARRAY TOOL METRIC UNIT -> the median in UNIT: "mib" MiB/s from the
# seconds of 1 GiB, "mib4" likewise for 4 x 256 MiB, "iops", "secs"
figure() {
  local -n from=$1
  local m
  # shellcheck disable=SC2086
  m=$(median ${from[$2,$3]:-failed})
  [[ $m == failed ]] && { echo failed; return; }
  case $4 in
    mib) echo "1024 / $m" | bc -l ;;
    *) echo "$m" ;;
  esac
}
shown() {  # value unit -> text
  [[ $1 == failed || -z $1 ]] && { echo "-"; return; }
  case $2 in
    mib) printf '%.0f MiB/s' "$1" ;;
    iops) printf '%.0f IOPS' "$1" ;;
    # Three decimals below a second, where two would hide a difference of 10%.
    secs) if (($(echo "$1 < 1" | bc -l))); then printf '%.3f s' "$1"; else printf '%.2f s' "$1"; fi ;;
    count) printf '%.0f' "$1" ;;
  esac
}
better() {  # unit a b -> whether a is better than b
  if [[ $1 == secs ]]; then (($(echo "$2 < $3" | bc -l))); else (($(echo "$2 > $3" | bc -l))); fi
}
share() {  # unit quillfs other -> how many times better quillfs is
  [[ $1 == count || $2 == failed || $3 == failed || -z $3 ]] && { echo "-"; return; }
  if [[ $1 == secs ]]; then printf '%.2fx' "$(echo "$3 / $2" | bc -l)"
  else printf '%.2fx' "$(echo "$2 / $3" | bc -l)"; fi
}

# metric : raw figures, one request at a time : raw figures, many at once :
# unit : class : label. Raw figures are curl's metrics, comma-separated (the
# best counts). Class "cold" compares quillfs with s3fs and rclone as they
# run by default; "warm" (what a cache is for) compares quillfs with its
# read cache with s3fs use_cache and rclone --vfs-cache-mode full.
rows=(
  "write:write:write-parallel,write-parallel16:mib:cold:sequential write 1 GiB until in the store"
  "read:read:read-parallel,read-parallel32:mib:cold:cold sequential read 1 GiB"
  "reread:-:-:mib:warm:second sequential read, same mount"
  "readers4:-:readers4:mib:cold:4 readers of 4 files of 256 MiB"
  "random1-cold:random1-cold:-:iops:cold:random 4 KiB reads, 1 in flight, cold"
  "random1-warm:random1-cold:-:iops:warm:random 4 KiB reads, 1 in flight, warm"
  "random64-cold:-:random64-cold:iops:cold:random 4 KiB, io_uring 16 x 4, cold"
  "random64-warm:-:random64-cold:iops:warm:random 4 KiB, io_uring 16 x 4, warm"
  "create:-:-:secs:cold:create 1,000 files of 4 KiB, until closed"
  "create-stored:-:-:secs:cold:  the same, until in the store"
  "ls:-:-:secs:cold:ls -l of 10,000 entries"
  "find:-:-:secs:cold:find over 5,000 files"
  "ls-evict:-:-:secs:cold:ls -l, dentries dropped every 0.2 s"
  "find-evict:-:-:secs:cold:find, dentries dropped every 0.2 s"
  "extract:-:-:secs:cold:extract $tree_files files ($tree_mib MiB), until closed"
  "extract-stored:-:-:secs:cold:  the same, until in the store"
  "tarc:-:-:secs:cold:tar c of the tree"
  "lsr:-:-:secs:cold:ls -lR of the tree"
  "findx:-:-:secs:cold:find over the tree"
  "rm:-:-:secs:cold:rm -rf of the tree"
  "rsync1:-:-:secs:cold:rsync -a of 2,000 files"
  "rsync2:-:-:secs:cold:rsync -a again, fresh mount"
  "recopied:-:-:count:cold:  files copied again"
  "volumes:-:-:secs:cold:$volumes volumes writing 128 MiB each at once"
)
# The tools shown, in order, with their headings.
columns=(quillfs:quillfs wb:+wb cached:+cache nometa:nometa buf64:buf64 s3fs:s3fs
  s3fs-cache:s3fs+cache rclone:rclone rclone-full:rclone-full)
best_of() {  # unit figures... -> the best figure, "failed" when none
  local unit=$1 best=failed v
  shift
  for v in "$@"; do
    [[ $v == failed ]] && continue
    if [[ $best == failed ]] || better "$unit" "$v" "$best"; then best=$v; fi
  done
  echo "$best"
}
raw_best() {  # metrics unit -> the best of curl's figures for the comma-separated METRICS
  local figures=() m
  [[ $1 == - ]] && { echo failed; return; }
  for m in ${1//,/ }; do figures+=("$(figure result curl "$m" "$2")"); done
  best_of "$2" "${figures[@]}"
}
[[ $rtt_ms == 0 ]] || echo "(every request to the store took $rtt_ms ms more)"
line=$(printf '\n%-46s' "measurement (median of $repeat)")
for column in "${columns[@]}"; do line+=$(printf ' %11s' "${column#*:}"); done
line+=$(printf ' %11s %11s %8s %8s %8s %8s' "raw, 1" "raw, many" "vs peer" "wb/peer" "vs s3fs" "vs raw")
echo "$line"
for row in "${rows[@]}"; do
  IFS=: read -r metric raw1_metric rawn_metric unit class label <<<"$row"
  declare -A f=()
  line=$(printf '%-46s' "$label")
  for column in "${columns[@]}"; do
    f[${column%%:*}]=$(figure result "${column%%:*}" "$metric" "$unit")
    line+=$(printf ' %11s' "$(shown "${f[${column%%:*}]}" "$unit")")
  done
  raw1=$(raw_best "$raw1_metric" "$unit")
  rawn=$(raw_best "$rawn_metric" "$unit")
  # Rows of workloads not run are left out.
  [[ " ${f[*]} $raw1 $rawn " =~ [0-9] ]] || { unset f; continue; }
  if [[ $class == warm ]]; then
    q=${f[cached]} peer=$(best_of "$unit" "${f[s3fs-cache]}" "${f[rclone-full]}") s=${f[s3fs-cache]}
  else
    q=${f[quillfs]} peer=$(best_of "$unit" "${f[s3fs]}" "${f[rclone]}") s=${f[s3fs]}
  fi
  line+=$(printf ' %11s %11s %8s %8s %8s %8s' "$(shown "$raw1" "$unit")" "$(shown "$rawn" "$unit")" \
    "$(share "$unit" "$q" "$peer")" "$(share "$unit" "${f[wb]}" "$peer")" "$(share "$unit" "$q" "$s")" \
    "$(share "$unit" "$q" "$(best_of "$unit" "$raw1" "$rawn")")")
  echo "$line"
  unset f
done
echo "(vs peer: quillfs against the better of s3fs and rclone (--vfs-cache-mode writes) on cold"
echo " rows; on warm rows (second read, warm random reads) quillfs with its cache (--cache-dir)"
echo " against the better of s3fs with use_cache and rclone --vfs-cache-mode full; wb/peer: quillfs"
echo " --write-back against the same peer; vs s3fs: against s3fs alone (with use_cache on warm rows),"
echo " which shows metadata as quillfs does (nometa: quillfs --metadata=false); vs raw: against the"
echo " better raw figure; above 1.00x quillfs is ahead. raw, 1: one request at a time; raw, many:"
echo " 8 or 16 parts, 8 or 32 ranged GETs at once, each by a curl process of its own, 64 random GETs"
echo " at once; readers: 4 GETs at once)"

printf '\n%-42s %20s %20s %20s %20s\n' "daemon: peak RSS, CPU seconds" quillfs "+cache" s3fs rclone
for pair in write:"write 1 GiB" read:"read 1 GiB" reread:"read 1 GiB twice" readers4:"4 readers" \
  random64-warm:"random reads 16 x 4" extract-stored:"extract the tree" lsr:"ls -lR of the tree"; do
  metric=${pair%%:*}
  line=$(printf '%-42s' "${pair#*:}")
  for tool in quillfs cached s3fs rclone; do
    r=$(figure rss "$tool" "$metric" secs)
    c=$(figure cpu "$tool" "$metric" secs)
    if [[ $r == failed ]]; then cell="-"; else cell=$(printf '%.0f MiB, %.1f s' "$r" "$c"); fi
    line+=$(printf ' %20s' "$cell")
  done
  echo "$line"
done

if selected volumes; then
  printf '\n%-42s' "$volumes volumes writing at once: peak RSS"
  for tool in quillfs buf64 s3fs rclone; do printf ' %20s' "$tool"; done
  echo
  for pair in volumes-rss:"all daemons together" volumes-rss-max:"the largest daemon"; do
    line=$(printf '%-42s' "${pair#*:}")
    for tool in quillfs buf64 s3fs rclone; do
      r=$(figure result "$tool" "${pair%%:*}" secs)
      line+=$(printf ' %20s' "$([[ $r == failed ]] && echo - || printf '%.0f MiB' "$r")")
    done
    echo "$line"
  done
  echo "(buf64: quillfs --write-buffer 64M, measured when BENCH_TOOLS names it)"
fi

# The static quillfs against the same program linked with the shared
# libraries: what the self-contained executable costs, if anything.
if [[ " $tools " == *" dynamic "* ]]; then
  printf '\n%-42s %12s %12s %14s\n' "static quillfs (median of $repeat)" static dynamic "static/dynamic"
  for row in "${rows[@]}"; do
    IFS=: read -r metric _ _ unit _ label <<<"$row"
    [[ $metric == reread || $metric == *-warm ]] && continue
    q=$(figure result quillfs "$metric" "$unit")
    d=$(figure result dynamic "$metric" "$unit")
    printf '%-42s %12s %12s %14s\n' "$label" "$(shown "$q" "$unit")" "$(shown "$d" "$unit")" \
      "$(share "$unit" "$q" "$d")"
  done
  for pair in write:"write 1 GiB" read:"read 1 GiB" extract:"extract the tree"; do
    metric=${pair%%:*}
    printf '%-42s %12s %12s\n' "peak RSS: ${pair#*:}" "$(printf '%.0f MiB' "$(figure rss quillfs "$metric" secs)")" \
      "$(printf '%.0f MiB' "$(figure rss dynamic "$metric" secs)")"
  done
  stripped_size() {  # binary -> its size in MB without debug information, as in the image
    objcopy --strip-debug "$1" "$work/stripped" && printf '%.1f MB' "$(echo "$(stat -c %s "$work/stripped") / 1000000" | bc -l)"
  }
  printf '%-42s %12s %12s\n' "size without debug information" "$(stripped_size "$quillfs")" \
    "$(stripped_size "$quillfs_dynamic")"
  echo "(static/dynamic: above 1.00x the static executable is ahead; the dynamic one loads"
  echo " $(ldd "$quillfs_dynamic" | grep -c '=> /') shared libraries)"
fi

rounds() {  # tool metric unit -> the figure of each round, blank separated
  local v out=()
  for v in ${result[$1,$2]:-}; do
    if [[ $v == failed ]]; then out+=(-)
    elif [[ $3 == mib ]]; then out+=("$(printf '%.0f' "$(echo "1024 / $v" | bc -l)")")
    elif [[ $3 == secs ]]; then out+=("$(printf '%.3g' "$v")")
    else out+=("$(printf '%.0f' "$v")"); fi
  done
  echo "${out[*]}"
}
# This build against an older one (an A/B of a change, interleaved in one
# run): every row the older build was measured on.
if [[ " $tools " == *" before "* ]]; then
  printf '\n%-46s %12s %12s %14s\n' "this build and BENCH_BEFORE (median of $repeat)" quillfs before \
    "quillfs/before"
  for row in "${rows[@]}"; do
    IFS=: read -r metric _ _ unit _ label <<<"$row"
    b=$(figure result before "$metric" "$unit")
    [[ $b == failed ]] && continue
    q=$(figure result quillfs "$metric" "$unit")
    printf '%-46s %12s %12s %14s\n' "$label" "$(shown "$q" "$unit")" "$(shown "$b" "$unit")" \
      "$(share "$unit" "$q" "$b")"
    # Each round's figures, in the order run: what the noise is.
    ((repeat > 1)) && printf '    rounds: quillfs %s; before %s\n' "$(rounds quillfs "$metric" "$unit")" \
      "$(rounds before "$metric" "$unit")"
  done
  echo "(quillfs/before: above 1.00x this build is ahead of $BENCH_BEFORE)"
fi

# What metrics cost: quillfs counting (and not scraped), serving them with a
# scrape every second, against the same source counting nothing.
if [[ " $tools " == *" metrics "* && " $tools " == *" unmetered "* ]]; then
  printf '\n%-42s %12s %12s %12s %12s %12s\n' "metrics (median of $repeat)" quillfs metrics unmetered \
    "counted" "scraped"
  for row in "${rows[@]}"; do
    IFS=: read -r metric _ _ unit _ label <<<"$row"
    [[ " write read create random64-cold " == *" $metric "* ]] || continue
    q=$(figure result quillfs "$metric" "$unit")
    m=$(figure result metrics "$metric" "$unit")
    u=$(figure result unmetered "$metric" "$unit")
    printf '%-42s %12s %12s %12s %12s %12s\n' "$label" "$(shown "$q" "$unit")" "$(shown "$m" "$unit")" \
      "$(shown "$u" "$unit")" "$(share "$unit" "$q" "$u")" "$(share "$unit" "$m" "$u")"
  done
  echo "(counted: quillfs against the build that counts nothing; scraped: quillfs serving its"
  echo " metrics, read every second, against the same; 1.00x is no cost, below it a cost)"
fi
