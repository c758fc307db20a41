#!/usr/bin/env bash
# Runs the built quillfs as the host's systemd would, with the userland of
# Debian 11, 12 and 13: in each root file system (made with mmdebstrap,
# variant minbase, nothing added) it runs `quillfs --help`, then mounts a
# bucket of a local S3 emulator, writes a file, reads it back and unmounts.
# Not part of the test suite: making the roots needs Debian's mirror.
#
#   scripts/try-quillfs-on-debian.sh [QUILLFS]    (default build/cmd/quillfs/quillfs)
#
# The roots are kept in $S3CSI_CACHE/roots (default ~/.cache/kelvra-s3-csi)
# and made only once. Everything after that runs inside a network namespace
# with only loopback and a private mount namespace, and is cleaned up on exit.
# Run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/test/harness/lib.sh"
quillfs=$(realpath "${1:-$root/build/cmd/quillfs/quillfs}")
roots=${S3CSI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvra-s3-csi}/roots
releases=(bullseye:11 bookworm:12 trixie:13)

if [[ ${TRY_IN_NAMESPACE:-} != 1 ]]; then
  command -v mmdebstrap >/dev/null || { echo "needs mmdebstrap (apt-get install mmdebstrap)" >&2; exit 1; }
  mkdir -p "$roots"
  for release in "${releases[@]}"; do
    dir=$roots/debian-${release#*:}
    [[ -f $dir/.done ]] && continue
    echo "== making the Debian ${release#*:} root (${release%:*}, minbase)" >&2
    rm -rf "$dir"
    mmdebstrap --quiet --variant=minbase "${release%:*}" "$dir" http://deb.debian.org/debian >&2
    touch "$dir/.done"
  done
  "$root/scripts/install-deps.sh" demo >/dev/null
  loopback_exec --mount --propagation private -- env TRY_IN_NAMESPACE=1 "$0" "$quillfs"
fi

work=$(mktemp -d /tmp/try-quillfs.XXXXXX)
store=http://localhost:4569
bucket=try-quillfs
cleanup() {
  set +e
  for release in "${releases[@]}"; do
    dir=$roots/debian-${release#*:}
    mountpoint -q "$dir/mnt/volume" && umount "$dir/mnt/volume"
    for m in tmp proc dev; do mountpoint -q "$dir/$m" && umount -l "$dir/$m"; done
    rm -rf "$dir/mnt/volume" "$dir/csi"
  done
  "$root/test/harness/s3rver/stop" "$work/s3rver" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

s3() {
  local method=$1 path=$2
  curl -fsS -X "$method" -K <(s3_curl_config S3RVER S3RVER) "$store/$path"
}

"$root/test/harness/s3rver/start" "$work/s3rver" 4569 >/dev/null
s3 PUT "$bucket" >/dev/null
printf 'quillfs: %s\n%s\n' "$quillfs" "$(file -b "$quillfs")"

failed=0
for release in "${releases[@]}"; do
  dir=$roots/debian-${release#*:}
  echo
  echo "== Debian ${release#*:} (${release%:*}): $(cat "$dir/etc/debian_version"), $(chroot "$dir" dpkg-query -W -f '${Version}' libc6 | sed 's/^/glibc /')"
  mkdir -p "$dir/csi" "$dir/mnt/volume"
  cp "$quillfs" "$dir/csi/quillfs"
  mount --rbind /dev "$dir/dev"
  mount -t proc proc "$dir/proc"
  mount -t tmpfs tmpfs "$dir/tmp"
  if chroot "$dir" /csi/quillfs --help >"$work/help" 2>&1; then
    echo "quillfs --help: exit 0, $(head -n1 "$work/help")"
  else
    echo "quillfs --help: FAILED"; cat "$work/help"; failed=1
  fi
  text="written on Debian ${release#*:}"
  if env AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER \
       chroot "$dir" /csi/quillfs --endpoint "$store" "$bucket:debian-${release#*:}" /mnt/volume &&
     echo "$text" >"$dir/mnt/volume/hello.txt" &&
     [[ $(cat "$dir/mnt/volume/hello.txt") == "$text" ]] &&
     umount "$dir/mnt/volume" &&
     [[ $(s3 GET "$bucket/debian-${release#*:}/hello.txt") == "$text" ]]; then
    echo "mount, write, read back, unmount, object in the store: ok"
  else
    echo "mount: FAILED"; failed=1
  fi
  umount -l "$dir/dev" "$dir/proc" "$dir/tmp"
done
exit $failed
