"""The plugin as a pod under the real kubelet, stopped as Kubernetes stops
it: the kubelet sends SIGTERM to the container's first process and waits up
to the grace period before SIGKILL. The plugin must be gone within a second
or two, timed from the kubelet's own log of the kill to its log of the
container's end. Same cluster as kubelet_e2e_test.py, whose helpers this
uses.
"""

import datetime
import glob
import os
import re
import unittest

from kubelet_e2e_test import (NODE, STATE, apply, eventually, get, kubectl, log_of, run, unique,
                              wait_phase)

# How long the stop may take, the kubelet's and the runtime's own work
# included.
STOP_LIMIT_SECONDS = 2.5
GRACE_SECONDS = 30


def built_plugin():
    """The plugin binary the cluster was started with ($S/env)."""
    with open(os.path.join(STATE, "env"), encoding="utf-8") as f:
        return re.search(r"^export PLUGIN=(\S+)$", f.read(), re.M).group(1)


def plugin_pod(name, plugin, sockets):
    """A pod whose container's first process is the plugin: the binary and
    the machine's shared libraries come from the node (hostPath) into the
    busybox image, and the plugin serves on a socket in `sockets`, where it
    also writes its log files."""
    return {
        "apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "namespace": "default"},
        "spec": {
            "nodeName": NODE, "hostNetwork": True, "automountServiceAccountToken": False,
            "restartPolicy": "Never", "terminationGracePeriodSeconds": GRACE_SECONDS,
            "containers": [{
                "name": "plugin", "image": "localhost/kelvra-e2e/busybox:1",
                "imagePullPolicy": "Never",
                "command": ["/plugin/" + os.path.basename(plugin), "--endpoint=unix:///sockets/csi.sock",
                            "--nodeid=" + NODE, "--v=4", "--logtostderr=false", "--log_dir=/sockets"],
                "volumeMounts": [{"name": "plugin", "mountPath": "/plugin", "readOnly": True},
                                 {"name": "libraries", "mountPath": "/lib/x86_64-linux-gnu", "readOnly": True},
                                 {"name": "loader", "mountPath": "/lib64", "readOnly": True},
                                 {"name": "sockets", "mountPath": "/sockets"}]}],
            "volumes": [
                {"name": "plugin", "hostPath": {"path": os.path.dirname(plugin)}},
                {"name": "libraries", "hostPath": {"path": "/usr/lib/x86_64-linux-gnu"}},
                {"name": "loader", "hostPath": {"path": "/usr/lib64"}},
                {"name": "sockets", "hostPath": {"path": sockets, "type": "DirectoryOrCreate"}},
            ],
        },
    }


def klog_time(line):
    """The time of day of a klog line (Immdd hh:mm:ss.uuuuuu), as a datetime
    of an arbitrary day."""
    stamp = re.match(r"[IWEF]\d{4} (\d\d:\d\d:\d\d\.\d{6})", line).group(1)
    return datetime.datetime.strptime(stamp, "%H:%M:%S.%f")


class PluginPodTest(unittest.TestCase):
    def test_stops_within_seconds_of_sigterm(self):
        name = unique("plugin")
        sockets = os.path.join(STATE, "tmp", name)
        log_start = len(log_of("kubelet"))
        apply(plugin_pod(name, built_plugin(), sockets))
        self.addCleanup(kubectl, "delete", "pod", name, "--ignore-not-found", "--grace-period=0",
                        "--force", check=False)
        wait_phase(name, "Running")
        eventually(lambda: os.path.exists(os.path.join(sockets, "csi.sock")), "the plugin's socket", 60)
        container = get("pod", name)["status"]["containerStatuses"][0]["containerID"]

        kubectl("delete", "pod", name, "--wait=true", "--timeout=90s")
        since = log_of("kubelet")[log_start:].splitlines()
        kill = [l for l in since if 'Killing container "%s"' % container in l]
        ended = [l for l in since if 'Container "%s" exited normally' % container in l]
        self.assertEqual(len(kill), 1, "the kubelet's kill of %s:\n%s" % (container, "\n".join(kill)))
        self.assertIn("with a %d second grace period" % GRACE_SECONDS, kill[0])
        self.assertEqual(len(ended), 1, "the kubelet's log of the end of %s" % container)
        seconds = (klog_time(ended[0]) - klog_time(kill[0])).total_seconds() % 86400
        print("plugin pod stopped %.3f s after the kubelet's SIGTERM" % seconds)
        self.assertLess(seconds, STOP_LIMIT_SECONDS)

        # It ended on its own, by its handler, not by the SIGKILL after the
        # grace period.
        logged = "".join(open(f, encoding="utf-8", errors="replace").read()
                         for f in glob.glob(os.path.join(sockets, "*.INFO.*")))
        self.assertIn("Received signal 15", logged)
        self.assertIn("] Stopped\n", logged)
        run(["rm", "-rf", "--one-file-system", sockets])


if __name__ == "__main__":
    unittest.main()
