#!/usr/bin/env bash
# Configures and builds one build tree and prints its path (the only line
# on standard output; the build's own messages go to standard error).
#   scripts/build.sh            release build with GCC in build/
#   scripts/build.sh sanitize   ASan+UBSan build with clang (and the fuzzers)
#                               in build-sanitize/
# ARCH=arm64 builds the release for arm64 (aarch64) on an x86-64 machine,
# with Debian's cross toolchain (ARCH=arm64 scripts/install-deps.sh build
# installs it), in build-arm64/: the plugin, csi-call and the static
# quillfs, and the test that runs them under an emulator. ARCH names a
# Debian architecture; the default is the build machine's.
# TESTS=OFF builds only what ships (the plugin, quillfs, csi-call): no
# tests, fakes or benchmarks.
# KUBELET_E2E=ON registers the tests against a real kubelet in the release
# tree (scripts/test-kubelet.sh sets it; any other run turns them off).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
jobs=${JOBS:-$(nproc)}  # JOBS bounds the build on a shared machine
native=$(dpkg --print-architecture)
arch=${ARCH:-$native}
tests=${TESTS:-ON}
usage() { echo "usage: [ARCH=$native|arm64] [TESTS=OFF] $0 [release|sanitize]" >&2; exit 2; }
case $kind:$arch in
  release:"$native")
    dir=$root/build
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON \
      -DBUILD_TESTING="$tests" -DKUBELET_E2E="${KUBELET_E2E:-OFF}" >/dev/null
    ;;
  sanitize:"$native")
    dir=$root/build-sanitize
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DWERROR=ON -DSANITIZE=ON -DFUZZ=ON -DBUILD_TESTING="$tests" >/dev/null
    ;;
  release:arm64)
    [[ $native == amd64 ]] || { echo "$0: arm64 is cross-built on amd64 only, not on $native" >&2; exit 2; }
    dir=$root/build-arm64
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DBUILD_TESTING="$tests" >/dev/null
    ;;
  release:* | sanitize:*)
    echo "$0: no $kind build for $arch on $native (the cross build is release for arm64 on amd64)" >&2
    exit 2
    ;;
  *) usage ;;
esac
ninja -C "$dir" -j "$jobs" | grep -v '^\[' >&2 || true
ninja -C "$dir" -j "$jobs" >/dev/null
echo "$dir"
