#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) on a release build, inside a network
# namespace with only loopback, and prints their figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" bench
build=$("$root/scripts/build.sh" release)
for script in "$root"/bench/*/run.sh; do
  [[ -x $script ]] || continue
  echo "== $(basename "$(dirname "$script")")"
  unshare --net -- bash -c 'ip link set lo up && exec "$@"' _ "$script" "$build"
done
