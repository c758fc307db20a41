#!/usr/bin/env bash
# The image's build stage: builds what the image ships for one
# architecture and puts it into a directory, as the runtime stage copies it.
#   deploy/image/build.sh [ARCH] OUT
# ARCH is a Debian architecture, as Docker's TARGETARCH names it (amd64,
# arm64; default: the build machine's). Another architecture than the
# build machine's is cross-compiled (scripts/build.sh), never emulated.
# OUT receives s3-csi-plugin, quillfs and csi-call without their debug
# information (the symbol table stays, so that stack traces keep their
# function names), and runtime-packages, the Debian packages of the shared
# libraries they load (quillfs, static, loads none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
(($# == 1 || $# == 2)) || { echo "usage: $0 [ARCH] OUT" >&2; exit 2; }
arch=$(dpkg --print-architecture)
(($# == 1)) || { arch=${1:-$arch}; shift; }
out=$1

# The README's two commands, with only what ships built.
ARCH=$arch "$root/scripts/install-deps.sh" build
build=$(ARCH=$arch TESTS=OFF "$root/scripts/build.sh" release)

objcopy=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-objcopy
mkdir -p "$out"
for bin in cmd/plugin/s3-csi-plugin cmd/quillfs/quillfs cmd/csi-call/csi-call; do
  "$objcopy" --strip-debug "$build/$bin" "$out/${bin##*/}"
done
"$here/runtime-packages.sh" --arch "$arch" "$out/s3-csi-plugin" "$out/quillfs" "$out/csi-call" \
  >"$out/runtime-packages"
