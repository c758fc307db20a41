#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the release build, then
# the sanitizer build (ASan+UBSan, with short fuzzing runs). Tests run inside
# a network namespace that has only loopback, so that no test can reach
# anything but the servers they start themselves.
# Extra arguments go to ctest (for example -R node or -L unit); JOBS bounds
# the parallelism of the build and of ctest (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" all

run_suite() {
  local dir=$1; shift
  echo "== tests in $dir" >&2
  unshare --net -- bash -c 'ip link set lo up && exec "$@"' _ \
    ctest --test-dir "$dir" --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
}

release=$("$root/scripts/build.sh" release)
sanitize=$("$root/scripts/build.sh" sanitize)
run_suite "$release" "$@"
run_suite "$sanitize" "$@"
