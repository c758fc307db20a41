#!/usr/bin/env bash
# Installs what building, testing and the benchmarks need, from Debian's
# packages and npm.
# Idempotent and quiet: when everything is there it only asks dpkg.
#   scripts/install-deps.sh [build|demo|all|bench|kubelet]
# ARCH=arm64 with build: also what building for arm64 on an x86-64 machine
# needs (scripts/build.sh). all installs that too, for the arm64 test,
# unless ARM64=OFF.
set -euo pipefail

BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libssl-dev libpugixml-dev libsystemd-dev libfuse3-dev
  # The node cache's checksums (xxHash, used as a header-only library).
  libxxhash-dev
  # quillfs reads and writes extended attributes as s3fs's JSON.
  nlohmann-json3-dev
  libgtest-dev libgmock-dev
  unicode-data libicu-dev
  # The static quillfs: Debian's static archives, and what building libcurl
  # from Debian's source package takes (scripts/static-curl.sh).
  libc-ares-dev zlib1g-dev dpkg-dev autoconf automake libtool make patch
  debian-archive-keyring
)
# Runtime tools of the plugin and the servers our tests run against.
RUNTIME_PACKAGES=(
  fuse3 s3fs rclone mount util-linux iproute2 ca-certificates
  # /etc/mime.types: quillfs names the content type of what it uploads.
  media-types
)
# The demo lists the store with curl.
DEMO_PACKAGES=(
  curl
)
TEST_PACKAGES=(
  clang libclang-rt-14-dev
  ceph-mon ceph-osd radosgw ceph-common
  systemd dbus-daemon
  yamllint python3-yaml
  # promtool checks our metrics; the Prometheus server scrapes the plugin.
  prometheus
  curl bc openssl git procps
  # The tests ask what the executables are made for.
  file
)
# The benchmarks' load generator (random reads at a given depth).
BENCH_PACKAGES=(
  fio
)

# The arm64 build on an x86-64 machine: Debian's cross compiler and the
# :arm64 development packages, beside the machine's own (xxHash and
# nlohmann-json are headers only: the machine's serve). The test runs the
# result under qemu-aarch64-static, which scripts/emulator.sh unpacks
# rather than installs (it says why).
ARM64_BUILD_PACKAGES=(
  g++-aarch64-linux-gnu pkgconf:arm64
  libgrpc++-dev:arm64 libprotobuf-dev:arm64
  libcurl4-openssl-dev:arm64 libssl-dev:arm64 libpugixml-dev:arm64 libsystemd-dev:arm64
  libfuse3-dev:arm64 libc-ares-dev:arm64 zlib1g-dev:arm64
)

# The single-node cluster of the kubelet tests (scripts/test-kubelet.sh):
# Kubernetes is built from Debian's source package with Debian's Go.
KUBELET_PACKAGES=(
  golang-go rsync dpkg-dev
  etcd-server containerd runc containernetworking-plugins busybox-static
)

missing() {
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$pkg"
    fi
  done
}

install_packages() {
  local want
  mapfile -t want < <(missing "$@")
  ((${#want[@]})) || return 0
  echo "Installing: ${want[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${want[@]}"
}

# apt-get ARG..., its output discarded unless it fails, waiting while
# another apt run on the machine holds the package manager's locks, for
# APT_LOCK_WAIT seconds (default 600) at most. apt-get waits for dpkg's
# lock itself (DPkg::Lock::Timeout) but fails at once on the locks of its
# lists and of its downloads, so a failure for a lock is tried again.
apt_get() {
  local deadline=$((SECONDS + ${APT_LOCK_WAIT:-600})) errors said=0
  while :; do
    errors=$(apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) \
      "$@" 2>&1 >/dev/null) && return 0
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock' <<<"$errors"; then
      printf '%s\n' "$errors" >&2
      return 1
    fi
    if ((SECONDS >= deadline)); then
      printf '%s\n' "$errors" >&2
      echo "install-deps: another apt run still holds the package manager's lock after" \
        "${APT_LOCK_WAIT:-600} s; try again once it has ended" >&2
      return 1
    fi
    ((said)) || echo "install-deps: waiting for another apt run to release its lock" >&2
    said=1
    sleep 3
  done
}

# Node.js runs the light S3 emulator of the demo; the machine may bring its
# own newer Node, which we keep.
install_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  install_packages nodejs npm
}

install_npm_tree() {
  local dir=$1
  [[ -f $dir/package-lock.json ]] || return 0
  if [[ ! -d $dir/node_modules ]] || [[ $dir/package-lock.json -nt $dir/node_modules ]]; then
    (cd "$dir" && npm ci --silent --no-audit --no-fund >/dev/null)
    touch "$dir/node_modules"
  fi
}

# dpkg learns the architecture once; apt then reads its package lists too.
install_arm64_build() {
  if [[ $(dpkg --print-architecture) != amd64 ]]; then
    echo "install-deps: arm64 is cross-built on amd64 only" >&2
    return 1
  fi
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  install_packages "${ARM64_BUILD_PACKAGES[@]}"
}

root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
case $what in
  build)
    install_packages "${BUILD_PACKAGES[@]}"
    if [[ ${ARCH:-} == arm64 && $(dpkg --print-architecture) != arm64 ]]; then
      install_arm64_build
    fi
    ;;
  demo)
    install_packages "${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"
    install_node
    install_npm_tree "$root/test/harness/s3rver"
    ;;
  all | bench | kubelet)
    prometheus_missing=$(missing prometheus)
    install_packages "${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # Where systemd runs, Debian's package starts a Prometheus of its own on
    # every address; the tests start theirs inside their namespace.
    if [[ -n $prometheus_missing ]] && [[ -d /run/systemd/system ]]; then
      systemctl disable --now prometheus.service >/dev/null 2>&1 || true
    fi
    if [[ $what == all && ${ARM64:-ON} != OFF && $(dpkg --print-architecture) == amd64 ]]; then
      install_arm64_build
      "$root/scripts/emulator.sh" aarch64 >/dev/null
    fi
    [[ $what == bench ]] && install_packages "${BENCH_PACKAGES[@]}"
    [[ $what == kubelet ]] && install_packages "${KUBELET_PACKAGES[@]}"
    install_node
    install_npm_tree "$root/test/harness/s3rver"
    ;;
  *) echo "usage: $0 [build|demo|all|bench|kubelet]" >&2; exit 2 ;;
esac
