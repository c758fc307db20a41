#!/usr/bin/env bash
# The arm64 build beside the x86-64 one on this (x86-64) machine:
#   - the time to build what the image ships (the plugin, quillfs, csi-call:
#     TESTS=OFF scripts/build.sh release, as deploy/image/build.sh does),
#     natively for amd64 and cross-compiled for arm64, each from a clean
#     build tree of a fresh copy of the sources, with ccache off and the
#     same JOBS, in alternation, ROUNDS times;
#   - the size of each static quillfs: as built (with debug information),
#     without debug information (as the image holds it) and stripped of
#     every symbol.
# The static libcurl of each architecture comes from the cache
# (scripts/static-curl.sh makes it once per machine and architecture) and
# is not counted. Nothing is started: no server, no network.
# Usage: bench/cross/run.sh [BUILD_DIR, unused]. Env: JOBS (6), ROUNDS (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-6}
rounds=${ROUNDS:-2}
[[ $(dpkg --print-architecture) == amd64 ]] || { echo "needs an x86-64 machine" >&2; exit 1; }

work=$(mktemp -d /var/tmp/bench-cross.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The sources as the image's build context has them.
mkdir "$work/src"
tar -C "$root" --exclude=./.git --exclude=./.cache --exclude='./build*' --exclude=node_modules -cf - . |
  tar -C "$work/src" -xf -

declare -A total=() dir=()
for ((round = 1; round <= rounds; round++)); do
  for arch in amd64 arm64; do
    rm -rf "$work/src"/build*
    start=$EPOCHREALTIME
    dir[$arch]=$(CCACHE_DISABLE=1 CMAKE_CXX_COMPILER_LAUNCHER= CMAKE_C_COMPILER_LAUNCHER= JOBS=$jobs \
      ARCH=$arch TESTS=OFF "$work/src/scripts/build.sh" release 2>"$work/build-$arch.log") ||
      { tail -n 30 "$work/build-$arch.log" >&2; exit 1; }
    seconds=$(bc <<<"$EPOCHREALTIME - $start")
    total[$arch]=$(bc <<<"${total[$arch]:-0} + $seconds")
    printf 'round %d %-5s %6.1f s\n' "$round" "$arch" "$seconds"
    cp "${dir[$arch]}/cmd/quillfs/quillfs" "$work/quillfs-$arch"
  done
done

printf '\nbuild of what ships, JOBS=%d, ccache off, mean of %d (machine shared: noisy)\n' "$jobs" "$rounds"
amd64=$(bc -l <<<"${total[amd64]} / $rounds")
arm64=$(bc -l <<<"${total[arm64]} / $rounds")
printf '  amd64 (native) %6.1f s\n  arm64 (cross)  %6.1f s   arm64/amd64 %.2f\n' "$amd64" "$arm64" \
  "$(bc -l <<<"$arm64 / $amd64")"

printf '\nstatic quillfs, bytes          amd64      arm64   arm64/amd64\n'
for kind in built strip-debug strip-all; do
  declare -A size=()
  for arch in amd64 arm64; do
    file=$work/quillfs-$arch
    if [[ $kind != built ]]; then
      "$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-objcopy" --"$kind" \
        "$work/quillfs-$arch" "$work/quillfs-$arch.$kind"
      file=$work/quillfs-$arch.$kind
    fi
    size[$arch]=$(stat -c %s "$file")
  done
  printf '  %-22s %10d %10d   %.2f\n' "$kind" "${size[amd64]}" "${size[arm64]}" \
    "$(bc -l <<<"${size[arm64]} / ${size[amd64]}")"
done
