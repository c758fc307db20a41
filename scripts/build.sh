#!/usr/bin/env bash
# Configures and builds one build tree and prints its path (the only line
# on standard output; the build's own messages go to standard error).
#   scripts/build.sh            release build with GCC in build/
#   scripts/build.sh sanitize   ASan+UBSan build with clang (and the fuzzers)
#                               in build-sanitize/
# KUBELET_E2E=ON registers the tests against a real kubelet in the release
# tree (scripts/test-kubelet.sh sets it; any other run turns them off).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
jobs=${JOBS:-$(nproc)}  # JOBS bounds the build on a shared machine
case $kind in
  release)
    dir=$root/build
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON \
      -DKUBELET_E2E="${KUBELET_E2E:-OFF}" >/dev/null
    ;;
  sanitize)
    dir=$root/build-sanitize
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DWERROR=ON -DSANITIZE=ON -DFUZZ=ON >/dev/null
    ;;
  *) echo "usage: $0 [release|sanitize]" >&2; exit 2 ;;
esac
ninja -C "$dir" -j "$jobs" | grep -v '^\[' >&2 || true
ninja -C "$dir" -j "$jobs" >/dev/null
echo "$dir"
