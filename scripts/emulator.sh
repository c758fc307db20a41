#!/usr/bin/env bash
# Prints the path of the user-mode emulator that runs programs of another
# processor on this machine, the only line on standard output:
#   scripts/emulator.sh aarch64     qemu-aarch64-static
# The tests of a cross build start the emulator explicitly with the program
# as its argument.
#
# Why the emulator is not installed from qemu-user-static: the package puts
# its formats in /usr/lib/binfmt.d, and on a host that runs systemd the
# installation restarts systemd-binfmt, which then hands every foreign
# executable the kernel is asked to run to qemu (and, stopping, drops the
# formats that other tools had registered). After that the machine runs
# binaries of the wrong architecture as if they were its own. So the one
# emulator is unpacked from Debian's package (fetched with apt-get download,
# which checks it against the release's signed index; nothing is installed)
# into $S3CSI_CACHE (default ~/.cache/kelvra-s3-csi), once per version,
# under a lock. A machine that has qemu-user-static installed uses its own.
set -euo pipefail

cpu=${1:?usage: $0 CPU (aarch64)}
[[ $cpu =~ ^[a-z0-9_]+$ ]] || { echo "$0: $cpu is no processor name" >&2; exit 2; }
name=qemu-$cpu-static
if [[ -x /usr/bin/$name ]]; then
  echo "/usr/bin/$name"
  exit 0
fi

cache=${S3CSI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvra-s3-csi}
version=$(apt-cache show --no-all-versions qemu-user-static 2>/dev/null | sed -n 's/^Version: //p')
if [[ -z $version ]]; then
  apt-get update -qq >&2
  version=$(apt-cache show --no-all-versions qemu-user-static | sed -n 's/^Version: //p')
fi
dir=$cache/qemu-user-static-${version//:/_}
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ ! -x $dir/$name ]]; then
  echo "emulator: unpacking $name of qemu-user-static $version into $dir" >&2
  work=$(mktemp -d "$cache/.work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # apt's own downloads run as the user _apt, who may not write here.
  (cd "$work" && apt-get download -q -o APT::Sandbox::User=root "qemu-user-static=$version" >/dev/null)
  dpkg-deb --fsys-tarfile "$work"/qemu-user-static_*.deb | tar -x -C "$work" "./usr/bin/$name"
  mkdir -p "$dir"
  mv "$work/usr/bin/$name" "$dir/$name"
fi
echo "$dir/$name"
