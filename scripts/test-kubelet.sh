#!/usr/bin/env bash
# Runs the tests in which a real kubelet drives the plugin (ctest label
# "kubelet", test/kubelet): builds Kubernetes 1.20.2 from Debian's source
# package once (about 20 minutes on 2 cores; the binaries are kept, see
# test/harness/kubelet/build-kubernetes), builds the release tree with these
# tests registered, and runs them as scripts/test.sh runs its tests (inside
# a network namespace that has only loopback, see test/harness/isolated),
# where the fixtures start Ceph and the cluster. Extra arguments
# go to ctest; JOBS bounds the parallelism of the builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" kubelet
"$root/test/harness/kubelet/build-kubernetes" >/dev/null
release=$(KUBELET_E2E=ON "$root/scripts/build.sh" release)
echo "== kubelet tests in $release" >&2
"$root/test/harness/isolated" \
  env AWS_EC2_METADATA_DISABLED=true ctest --test-dir "$release" --output-on-failure -L kubelet "$@"
