"""The cluster of the kubelet tests, held to what an operator's cluster
does: it accepts the project's manifests and chart as they are, serves
`kubectl logs` and `kubectl exec` without a name server, and keeps inside
its namespaces what the kubelet writes to fixed paths.

Environment: as for kubelet_e2e_test.py.
"""

import os
import re
import stat
import sys
import unittest

import yaml

from kubelet_e2e_test import STATE, eventually, kubectl, log_of, pod, start_pods, unique, wait_phase

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(ROOT, "deploy")
sys.path.insert(0, os.path.join(DEPLOY, "tests"))

import render_chart  # noqa: E402

# Kinds of the chart whose API this cluster (Kubernetes 1.20, no add-ons)
# does not serve, and why: their objects are left out of the check.
NOT_SERVED = {
    ("monitoring.coreos.com/v1", "ServiceMonitor"): "the Prometheus operator's, not installed here",
    ("policy/v1", "PodDisruptionBudget"): "served from Kubernetes 1.21 on",
}


class ClusterTest(unittest.TestCase):
    def test_accepts_the_manifests_and_the_chart(self):
        """Every object passes the API server's validation and admission
        (kubectl apply --dry-run=server): the node's privileged DaemonSet
        included. The namespace is made for real first, since objects in a
        namespace that does not exist are refused."""
        manifests = os.path.join(DEPLOY, "kubernetes")
        kubectl("apply", "-f", os.path.join(manifests, "namespace.yaml"))
        served = set(kubectl("api-versions").stdout.split())
        chart = os.path.join(DEPLOY, "helm", "s3-csi")
        sources = [
            ("deploy/kubernetes", kubectl("kustomize", manifests).stdout),
            ("deploy/kubernetes/examples", kubectl("kustomize", os.path.join(manifests, "examples")).stdout),
            ("the chart", render_chart.render_chart(chart, (), "kelvra-s3-csi")),
            ("the chart with custom values", render_chart.render_chart(
                chart, [os.path.join(DEPLOY, "tests", "values-custom.yaml")], "kelvra-s3-csi")),
        ]
        for what, text in sources:
            with self.subTest(what):
                checked, skipped = [], []
                for doc in yaml.safe_load_all(text):
                    if not doc:
                        continue
                    kind = (doc["apiVersion"], doc["kind"])
                    if doc["apiVersion"] not in served and kind in NOT_SERVED:
                        skipped.append("%s (%s)" % (doc["kind"], NOT_SERVED[kind]))
                    else:
                        checked.append(doc)
                answer = kubectl("apply", "--dry-run=server", "-f", "-", stdin=yaml.safe_dump_all(checked))
                self.assertEqual(answer.stdout.count("(server dry run)"), len(checked), answer.stdout)
                if skipped:
                    print("%s: not checked: %s" % (what, ", ".join(skipped)))

    def test_logs_and_exec_reach_the_pod(self):
        """The API server reaches the kubelet by the node's address, never
        by a name that it would ask the machine's name server for."""
        name = unique("talker")
        start_pods(self, pod(name, None, "echo said hello; sleep 3600"))
        wait_phase(name, "Running")
        eventually(lambda: kubectl("logs", name).stdout == "said hello\n", "the pod's log")
        self.assertEqual(kubectl("exec", name, "--", "sh", "-c", "echo $((6 * 7))").stdout, "42\n")
        with open("/etc/resolv.conf", encoding="utf-8") as f:
            servers = re.findall(r"^nameserver\s+(\S+)", f.read(), re.M)
        for component in ("apiserver", "kubelet", "controller-manager", "containerd"):
            for server in servers:
                self.assertNotIn(" on %s:53" % server, log_of(component), component)

    def test_what_the_kubelet_writes_to_fixed_paths_stays_inside(self):
        """Kubernetes 1.20's kubelet makes /var/lib/kubelet/device-plugins
        whatever its root directory: the socket lands in the cluster's own
        layer over /var/lib, and nothing the cluster wrote there reached the
        machine's /var/lib since the cluster started."""
        upper = os.path.join(STATE, "var-lib", "upper")
        socket = os.path.join(upper, "kubelet", "device-plugins", "kubelet.sock")
        self.assertTrue(stat.S_ISSOCK(os.stat(socket).st_mode))
        started = os.stat(os.path.join(STATE, "env")).st_mtime
        for directory, dirs, files in os.walk(upper):
            for entry in dirs + files:
                machine = os.path.join("/var/lib", os.path.relpath(os.path.join(directory, entry), upper))
                if os.path.lexists(machine):
                    self.assertLess(os.lstat(machine).st_mtime, started, machine)


if __name__ == "__main__":
    unittest.main()
