#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) on a release build, through
# test/harness/isolated (a network namespace with only loopback, private
# /usr/bin and /csi), and prints their figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" bench
build=$("$root/scripts/build.sh" release)
for script in "$root"/bench/*/run.sh; do
  [[ -x $script ]] || continue
  echo "== $(basename "$(dirname "$script")")"
  "$root/test/harness/isolated" "$script" "$build"
done
