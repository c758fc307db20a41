#!/usr/bin/env bash
# The workloads of bench/quillfs/run.sh that are more than one command, so
# that run.sh can time each one as a process (and bound it with timeout):
#   workloads.sh NAME ARGS...
# run.sh exports what they need: endpoint, gateway, bucket, work, the credentials.
set -euo pipefail
gib=$((1 << 30))
s3curl=(curl -sSf -K "$work/s3.curl")  # the store's keys, written by run.sh

create_files() {  # dir: 1,000 files of 4 KiB, without a process per file
  local block i
  block=$(head -c 4096 /dev/zero | tr '\0' x)
  mkdir -p "$1"
  for i in $(seq 1000); do printf '%s' "$block" >"$1/f$i"; done
}

# Waits for the store: a tool that uploads after close (quillfs
# --write-back, rclone's cache) has its figure include the uploads too. The
# gateway is asked directly: the watcher's round trips are not the tool's.
count_stored() {  # prefix -> how many files (not directory markers) the store lists under it
  "$populate" "$gateway" "$bucket" "$1" count
}
stored_size() {  # key -> the size of the object in the store, or nothing
  "$populate" "$gateway" "$bucket" "$1" size
}

# prefix count command...: runs COMMAND, writes its seconds to
# $work/closed.secs, then waits until the store lists COUNT files under PREFIX.
# The store is asked every 20 ms: a figure of half a second must not be
# rounded up to the next tenth.
closed_then_stored() {
  local prefix=$1 count=$2 start
  shift 2
  start=$(date +%s.%N)
  "$@"
  echo "$(date +%s.%N) - $start" | bc -l >"$work/closed.secs"
  until (($(count_stored "$prefix") >= count)); do sleep 0.02; done
}

write_durable() {  # source file key: dd conv=fsync, then until the store holds all of KEY
  local size
  size=$(stat -c %s "$1")
  dd if="$1" of="$2" bs=1M conv=fsync status=none
  until [[ $(stored_size "$3") == "$size" ]]; do sleep 0.02; done
}

# source key_stem mountpoint...: each mount writes SOURCE as KEY_STEM until
# durable, all at once, as volumes of one node do.
many_writers() {
  local source=$1 stem=$2 mnt pids=() pid
  shift 2
  for mnt in "$@"; do
    write_durable "$source" "$mnt/$stem" "$(basename "$mnt")/$stem" & pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || return 1; done
}

extract() {  # tarball dir
  mkdir -p "$2"
  tar -x -f "$1" -C "$2" --no-same-owner
}

tar_c() {  # dir: reads every file (tar skips reading when it writes to /dev/null)
  tar -c -C "$1" . | cat >/dev/null
}

rsync_tree() {  # source dir count_file: rsync -a, the number of files it copied goes to COUNT_FILE
  rsync -a --stats "$1/" "$2/" >"$work/rsync.out"
  sed -n 's/^Number of regular files transferred: //p' "$work/rsync.out" | tr -d , >"$3"
}

in_parallel() {  # function argument...: runs FUNCTION once per argument, all at once
  local function=$1 argument pids=() pid
  shift
  for argument in "$@"; do
    "$function" "$argument" & pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || return 1; done
}

evicting() {  # command...: runs COMMAND while the kernel drops its dentries and inodes
  # every 0.2 s, as under memory pressure (the whole machine's: run alone)
  local dropper status=0
  (while :; do echo 2 >/proc/sys/vm/drop_caches; sleep 0.2; done) &
  dropper=$!
  "$@" || status=$?
  kill "$dropper"
  wait "$dropper" 2>/dev/null || true
  return "$status"
}

read_file() { dd if="$1" of=/dev/null bs=1M status=none; }
four_readers() { in_parallel read_file "$1"/quarter{1,2,3,4}.bin; }  # dir

raw_get() { "${s3curl[@]}" -o /dev/null "$endpoint/$bucket/$1"; }
raw_four_readers() { in_parallel raw_get raw/quarter{1,2,3,4}.bin; }

raw_get_range() { "${s3curl[@]}" -o /dev/null -r "${1#* }" "$endpoint/$bucket/${1%% *}"; }  # "key first-last"
raw_ranged_gets() {  # key pieces: reads the 1 GiB object in PIECES ranged GETs at once
  local piece=$((gib / $2)) i ranges=()
  for ((i = 0; i < $2; i++)); do ranges+=("$1 $((i * piece))-$(((i + 1) * piece - 1))"); done
  in_parallel raw_get_range "${ranges[@]}"
}

# (curl signs the query as written: its parameters must come sorted)
upload_part() {  # parts_dir object_url index upload_id: uploads part file pINDEX, notes its ETag
  local n=$((10#$3 + 1)) etag
  etag=$("${s3curl[@]}" -D - -o /dev/null -T "$1/p$3" "$2?partNumber=$n&uploadId=$4" | tr -d '\r' |
    sed -n 's/^[Ee][Tt][Aa][Gg]: *//p')
  echo "$n $etag" >"$1/etag$3"
}

raw_multipart() {  # key parallel: uploads src.bin, split into $work/parts/p0000..., PARALLEL parts at a time
  local id parts=$work/parts url n etag
  url=$endpoint/$bucket/$1
  id=$("${s3curl[@]}" -X POST "$url?uploads=" | sed -n 's:.*<UploadId>\(.*\)</UploadId>.*:\1:p')
  rm -f "$parts"/etag* "$parts/complete.xml"
  (cd "$parts" && ls p*) | sed 's/^p//' | xargs -P "$2" -I{} bash "$0" upload_part "$parts" "$url" {} "$id"
  {
    echo "<CompleteMultipartUpload>"
    sort -n "$parts"/etag* | while read -r n etag; do
      echo "<Part><PartNumber>$n</PartNumber><ETag>$etag</ETag></Part>"
    done
    echo "</CompleteMultipartUpload>"
  } >"$parts/complete.xml"
  "${s3curl[@]}" -X POST --data-binary "@$parts/complete.xml" "$url?uploadId=$id" >/dev/null
}

"$@"
