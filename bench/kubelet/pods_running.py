"""Times `kubectl apply` of PODS pods to all Running, with inline volumes
and with claims, for each tool (bench/kubelet/run.sh sets up the cluster
and the environment that the kubelet tests' helpers read)."""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "kubelet"))

from inline_e2e_test import Bucket, inline_leftovers  # noqa: E402
from kubelet_e2e_test import (TOOLS, Volume, apply, eventually, kubectl, pod, pod_with,  # noqa: E402
                              processes_naming, unique)

PODS = int(os.environ.get("PODS", "10"))
ROUNDS = int(os.environ.get("ROUNDS", "2"))


class Cleanups:
    """What the helpers register with addCleanup, run in reverse order."""

    def __init__(self):
        self.calls = []

    def addCleanup(self, function, *args, **kwargs):  # noqa: N802 (unittest's name)
        self.calls.append((function, args, kwargs))

    def run(self):
        while self.calls:
            function, args, kwargs = self.calls.pop()
            function(*args, **kwargs)


def running(names):
    pods = json.loads(kubectl("get", "pods", "-o", "json").stdout)["items"]
    phases = {p["metadata"]["name"]: p["status"].get("phase") for p in pods}
    failed = [n for n in names if phases.get(n) in ("Failed", "Succeeded")]
    if failed:
        raise AssertionError("pods ended: %s" % failed)
    return all(phases.get(n) == "Running" for n in names)


def time_to_running(specs):
    """Seconds from the apply of `specs` to all of them Running; deletes
    them afterwards and waits until their volumes are gone."""
    names = [s["metadata"]["name"] for s in specs]
    start = time.monotonic()
    apply(*specs)
    while not running(names):
        if time.monotonic() - start > 300:
            raise AssertionError("not all Running after 300 s")
        time.sleep(0.1)
    seconds = time.monotonic() - start
    kubectl("delete", "pod", *names, "--wait=true", "--timeout=300s")
    return seconds


def measure(tool, context):
    cleanups = Cleanups()
    try:
        buckets = [Bucket(cleanups, "bench-inline-%s-%d" % (tool, i)) for i in range(PODS)]
        volumes = [Volume(cleanups, unique("bench-claim-%s-%d" % (tool, i)), context) for i in range(PODS)]
        inline, claims = [], []
        for _ in range(ROUNDS):
            inline.append(time_to_running([pod_with(unique("inline"), b.source(context), "sleep 3600")
                                           for b in buckets]))
            eventually(lambda: not inline_leftovers(), "the inline stagings to go", 120)
            claims.append(time_to_running([pod(unique("claim"), v.name, "sleep 3600") for v in volumes]))
            eventually(lambda: not any(v.mounts() for v in volumes), "the claims' mounts to go", 120)
        names = [b.name for b in buckets] + [v.bucket for v in volumes]
        eventually(lambda: not any(processes_naming(n) for n in names), "the tools to end", 120)
        print("%s: inline %s s, claims %s s" % (tool, " ".join("%.2f" % x for x in inline),
                                                  " ".join("%.2f" % x for x in claims)), flush=True)
        return statistics.median(inline), statistics.median(claims)
    finally:
        cleanups.run()


def main():
    results = {tool: measure(tool, context) for tool, context in TOOLS}
    base_inline, base_claims = results["quillfs"]
    print("%d pods, apply to all Running, median of %d rounds (noisy: other work shares the machine)"
          % (PODS, ROUNDS))
    print("%-8s %10s %10s %14s %16s %16s" % ("tool", "inline s", "claims s", "inline/claims",
                                            "inline/quillfs", "claims/quillfs"))
    for tool, (inline, claims) in results.items():
        print("%-8s %10.2f %10.2f %14.2f %16.2f %16.2f" % (
            tool, inline, claims, inline / claims, inline / base_inline, claims / base_claims))


if __name__ == "__main__":
    main()
