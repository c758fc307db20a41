#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the release build, then
# the sanitizer build (ASan+UBSan, with short fuzzing runs), then, on an
# x86-64 machine, the arm64 build, whose executables run under an emulator
# (ARM64=OFF leaves that stage out). Tests run through test/harness/isolated:
# in a network namespace that has only loopback, and with private copies of
# the host paths that systemd-mode tests install into.
# Extra arguments go to ctest (for example -R node or -L unit); JOBS bounds
# the parallelism of the build and of ctest (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" all

run_suite() {
  local dir=$1; shift
  echo "== tests in $dir" >&2
  "$root/test/harness/isolated" \
    ctest --test-dir "$dir" --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
}

release=$("$root/scripts/build.sh" release)
sanitize=$("$root/scripts/build.sh" sanitize)
arm64=
if [[ ${ARM64:-ON} != OFF && $(dpkg --print-architecture) == amd64 ]]; then
  arm64=$(ARCH=arm64 "$root/scripts/build.sh" release)
fi
run_suite "$release" "$@"
run_suite "$sanitize" "$@"
[[ -z $arm64 ]] || run_suite "$arm64" "$@"
