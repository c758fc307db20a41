"""A real kubelet drives the plugin: volumes provisioned statically (the
test calls CreateVolume, then makes the PersistentVolume and the claim bound
to it), pods that write through them, and the kubelet's own teardown when
the pods go, also after a restart of the plugin or of the kubelet. The
cluster is the ctest fixture "kubelet" (test/harness/kubelet/cluster), the
store is the fixture "ceph".

Environment: KUBELET_STATE (the cluster's state directory), KUBELET_HARNESS
(its cluster script), KUBE_BIN, CSI_CALL.
"""

import json
import os
import re
import subprocess
import time
import unittest
import uuid

STATE = os.environ.get("KUBELET_STATE", "")
HARNESS = os.environ.get("KUBELET_HARNESS", "")
KUBECTL = os.path.join(os.environ.get("KUBE_BIN", ""), "kubectl")
CSI_CALL = os.environ.get("CSI_CALL", "")
NODE = "kelvra-e2e-node"
DRIVER = "io.kelvra.s3.csi"
CEPH = {"endpoint": "http://127.0.0.1:7480", "accessKeyID": "TESTKEY",
        "secretAccessKey": "TESTSECRET"}
RCLONE_OPTIONS = "--s3-provider=Other --vfs-write-back=0s"
# How each tool is asked for; quillfs runs as the plugin's child here (the
# cluster has no systemd).
TOOLS = [
    ("quillfs", {"mounter": "quillfs", "options": "--no-systemd"}),
    ("s3fs", {"mounter": "s3fs"}),
    ("rclone", {"mounter": "rclone", "options": RCLONE_OPTIONS}),
]
POD_TIMEOUT = 120


def run(argv, stdin=None, check=True, timeout=120):
    result = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d): %s%s" % (" ".join(argv), result.returncode,
                                                       result.stdout, result.stderr))
    return result


def kubectl(*args, stdin=None, check=True):
    return run([KUBECTL, "--kubeconfig", os.path.join(STATE, "kubeconfig")] + list(args),
               stdin=stdin, check=check)


def apply(*objects):
    kubectl("apply", "-f", "-", stdin=json.dumps({"apiVersion": "v1", "kind": "List",
                                                  "items": list(objects)}))


def get(kind, name):
    result = kubectl("get", kind, name, "-o", "json", check=False)
    return json.loads(result.stdout) if result.returncode == 0 else None


def csi(method, request):
    endpoint = "unix://%s/kubelet/plugins/%s/csi.sock" % (STATE, DRIVER)
    # The request carries the store's secrets: on standard input, never on
    # a command line.
    return json.loads(run([CSI_CALL, "--endpoint", endpoint, "--timeout", "120s", method, "-"],
                          stdin=json.dumps(request), timeout=180).stdout)


def harness(command, *args, check=True):
    """The cluster script: `command` with the state directory and `args`."""
    return run([HARNESS, command, STATE] + list(args), check=check, timeout=180)


def s3_get(bucket, key):
    """The object's content, or None when the store has no such object."""
    # S3 wants x-amz-content-sha256 in every signed request; curl adds none.
    result = run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--aws-sigv4", "aws:amz:us-east-1:s3",
                  "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                  "--user", "%s:%s" % (CEPH["accessKeyID"], CEPH["secretAccessKey"]),
                  "%s/%s/%s" % (CEPH["endpoint"], bucket, key)])
    body, _, code = result.stdout.rpartition("\n")
    return body if code == "200" else None


def cluster_mounts():
    """Mount points in the cluster's mount namespace."""
    pid = harness("pid").stdout.strip()
    with open("/proc/%s/mountinfo" % pid, encoding="utf-8") as f:
        return [line.split()[4] for line in f]


def processes_naming(text):
    """Command lines of running processes that contain `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in line and "kubelet_e2e_test" not in line:
            found.append(line)
    return found


def eventually(condition, what, timeout=POD_TIMEOUT):
    end = time.time() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.time() > end:
            raise AssertionError("timeout waiting for %s" % what)
        time.sleep(0.5)


def log_of(component):
    with open(os.path.join(STATE, "logs", component + ".log"), encoding="utf-8", errors="replace") as f:
        return f.read()


class Volume:
    """A statically provisioned volume: the bucket (CreateVolume), a Secret
    with the store's credentials, the PersistentVolume and the claim bound
    to it. remove() takes them away in the order an operator would."""

    def __init__(self, test, name, context):
        self.test = test
        self.name = name
        answer = csi("Controller.CreateVolume", {
            "name": name, "parameters": context, "secrets": CEPH,
            "volume_capabilities": [{"mount": {}, "access_mode": {"mode": "MULTI_NODE_MULTI_WRITER"}}],
        })["volume"]
        self.volume_id = answer["volume_id"]
        self.bucket = self.volume_id.split("/")[0]
        apply(
            {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": name, "namespace": "default"},
             "stringData": CEPH},
            {"apiVersion": "v1", "kind": "PersistentVolume", "metadata": {"name": name},
             "spec": {"capacity": {"storage": "1Gi"}, "accessModes": ["ReadWriteMany"],
                      "persistentVolumeReclaimPolicy": "Retain", "storageClassName": "",
                      "claimRef": {"namespace": "default", "name": name},
                      "csi": {"driver": DRIVER, "volumeHandle": self.volume_id,
                              "volumeAttributes": answer.get("volume_context", {}),
                              "nodeStageSecretRef": {"name": name, "namespace": "default"}}}},
            {"apiVersion": "v1", "kind": "PersistentVolumeClaim",
             "metadata": {"name": name, "namespace": "default"},
             "spec": {"accessModes": ["ReadWriteMany"], "storageClassName": "", "volumeName": name,
                      "resources": {"requests": {"storage": "1Gi"}}}})
        eventually(lambda: (get("pvc", name) or {}).get("status", {}).get("phase") == "Bound",
                   "claim %s bound" % name)
        test.addCleanup(self.remove)

    def mounts(self):
        """The cluster's mount points of this volume: its staging path and
        the pods' target paths."""
        return [m for m in cluster_mounts() if "/%s/" % self.name in m + "/"]

    def remove(self):
        kubectl("delete", "pvc", self.name, "--wait=true", "--timeout=60s", check=False)
        kubectl("delete", "pv", self.name, "--wait=true", "--timeout=60s", check=False)
        kubectl("delete", "secret", self.name, check=False)
        csi("Controller.DeleteVolume", {"volume_id": self.volume_id, "secrets": CEPH})


def exchange_script(mine, theirs):
    """A pod's script that writes the file `mine` and waits (60 s at most)
    to see the file `theirs`, whose content becomes its termination
    message."""
    return ("echo from-%s > /data/%s.txt; i=0; while [ ! -e /data/%s.txt ] && [ $i -lt 120 ]; do "
            "sleep 0.5; i=$((i+1)); done; cat /data/%s.txt > /dev/termination-log"
            % (mine, mine, theirs, theirs))


def pod(name, claim, script, read_only=False, restart="Never"):
    """A busybox pod on the node with the claim at /data (with none if
    claim is None); what the script writes to /dev/termination-log becomes
    its termination message."""
    source = None if claim is None else {
        "persistentVolumeClaim": {"claimName": claim, "readOnly": read_only}}
    return pod_with(name, source, script, restart)


def pod_with(name, source, script, restart="Never"):
    """pod() with the volume source `source` at /data (no volume if None)."""
    spec = {
        "apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "namespace": "default"},
        "spec": {
            "nodeName": NODE, "hostNetwork": True, "automountServiceAccountToken": False,
            "restartPolicy": restart, "terminationGracePeriodSeconds": 1,
            "containers": [{"name": "c", "image": "localhost/kelvra-e2e/busybox:1",
                            "imagePullPolicy": "Never", "command": ["sh", "-c", script],
                            "volumeMounts": [{"name": "data", "mountPath": "/data"}]}],
            "volumes": [dict(name="data", **(source or {}))],
        },
    }
    if source is None:
        del spec["spec"]["volumes"], spec["spec"]["containers"][0]["volumeMounts"]
    return spec


# Writers that are killed with their pod: each reads from a pipe that a
# feeder fills with a chunk every 0.1 s and keeps open (fd 4), a pace that
# the test can follow and the store can take.
WRITERS = [
    # 16 MiB files at 10 MiB/s: each streams to the store in parts while it
    # is written.
    ("streamed", 1 << 20, "head -c 16777216 <&4 >/data/f$i"),
    # 6.4 MiB through one descriptor that dd closes after 10 s.
    ("slow", 65536, "dd of=/data/f$i bs=65536 count=100 <&4 2>/dev/null"),
]


def writer_pod(name, source, chunk, writer):
    """A pod that writes the files f0, f1, ... of /data one after the other
    with `writer`, noting the number of each before it begins it in a
    directory of the node (a hostPath), which outlives the pod. Answers the
    pod and that directory."""
    progress = os.path.join(STATE, "tmp", name)
    script = ("mkfifo /tmp/slow; exec 4<>/tmp/slow; "
              "(while :; do head -c %d /dev/zero; sleep 0.1; done) >/tmp/slow & "
              "i=0; while :; do echo $i > /progress/started; %s; i=$((i+1)); done"
              % (chunk, writer))
    spec = pod_with(name, source, script)
    spec["spec"]["containers"][0]["volumeMounts"].append({"name": "progress", "mountPath": "/progress"})
    spec["spec"]["volumes"].append(
        {"name": "progress", "hostPath": {"path": progress, "type": "DirectoryOrCreate"}})
    return spec, progress


def assert_begun_files_stored(test, bucket, prefix, progress, log_key):
    """Every file that the writer of `progress` had begun is in the store
    under `prefix`; the plugin's log lines naming `log_key` tell otherwise."""
    started = harness("exec", "cat", os.path.join(progress, "started")).stdout.strip()
    test.assertGreaterEqual(int(started), 1)
    for index in range(int(started) + 1):
        test.assertIsNotNone(
            s3_get(bucket, "%sf%d" % (prefix, index)),
            "f%d of f0 to f%s is lost:\n%s" % (index, started, "\n".join(
                line for line in log_of("plugin").splitlines() if log_key in line)))


def start_pods(test, *specs):
    """Creates the pods; each is deleted again when the test ends, before
    the volumes it uses (cleanups run in reverse order)."""
    for spec in specs:
        test.addCleanup(kubectl, "delete", "pod", spec["metadata"]["name"], "--wait=true",
                        "--timeout=90s", "--ignore-not-found", check=False)
    apply(*specs)


def phase(name):
    return ((get("pod", name) or {}).get("status") or {}).get("phase")


def termination_message(name):
    statuses = get("pod", name)["status"].get("containerStatuses") or [{}]
    return (statuses[0].get("state", {}).get("terminated") or {}).get("message", "")


def wait_phase(name, *phases):
    def reached():
        current = phase(name)
        if current in ("Failed", "Succeeded") and current not in phases:
            # A pod the node refused (DiskPressure, say) has a reason and no
            # container.
            status = (get("pod", name) or {}).get("status") or {}
            raise AssertionError("pod %s ended %s: %s %s %s\n%s" % (
                name, current, status.get("reason", ""), status.get("message", ""),
                termination_message(name), pod_events(name)))
        return current in phases
    try:
        eventually(reached, "pod %s %s" % (name, "/".join(phases)))
    except AssertionError as e:
        raise AssertionError("%s\n%s" % (e, pod_events(name))) from None


def pod_events(name):
    return kubectl("get", "events", "--field-selector", "involvedObject.name=" + name,
                   "-o", "custom-columns=REASON:.reason,MESSAGE:.message", check=False).stdout


def delete_pod(name):
    kubectl("delete", "pod", name, "--wait=true", "--timeout=90s")


def unique(stem):
    return "%s-%s" % (stem, uuid.uuid4().hex[:8])


class KubeletTest(unittest.TestCase):
    def assert_torn_down(self, volume, *pods):
        """Deletes the pods; then no mount of the volume and no process of
        its tool may stay."""
        for name in pods:
            delete_pod(name)
        eventually(lambda: not volume.mounts(), "the mounts of %s to go" % volume.name, 90)
        eventually(lambda: not processes_naming(volume.bucket), "the tool of %s to end" % volume.name, 60)

    def test_each_tool_writes_through_its_volume(self):
        for tool, context in TOOLS:
            with self.subTest(tool):
                volume = Volume(self, unique("write-" + tool), context)
                name = unique("writer")
                start_pods(self, pod(name, volume.name, "echo written by %s > /data/hello.txt && sync" % tool))
                wait_phase(name, "Succeeded")
                self.assertEqual(s3_get(volume.bucket, "hello.txt"), "written by %s\n" % tool)
                self.assert_torn_down(volume, name)

    def test_two_pods_on_one_claim_see_each_others_files(self):
        volume = Volume(self, unique("shared"), TOOLS[0][1])
        first, second = unique("first"), unique("second")
        start_pods(self, pod(first, volume.name, exchange_script("first", "second")),
                   pod(second, volume.name, exchange_script("second", "first")))
        for name in (first, second):
            wait_phase(name, "Succeeded")
        self.assertEqual(termination_message(first), "from-second\n")
        self.assertEqual(termination_message(second), "from-first\n")
        self.assert_torn_down(volume, first, second)

    def test_read_only_claim_refuses_writes(self):
        volume = Volume(self, unique("read-only"), TOOLS[0][1])
        writer = unique("writer")
        start_pods(self, pod(writer, volume.name, "echo kept > /data/kept.txt"))
        wait_phase(writer, "Succeeded")
        delete_pod(writer)
        reader = unique("reader")
        start_pods(self, pod(reader, volume.name,
                             "cat /data/kept.txt > /dev/termination-log; "
                             "if echo x > /data/new.txt; then echo written >> /dev/termination-log; "
                             "else echo refused >> /dev/termination-log; fi", read_only=True))
        wait_phase(reader, "Succeeded")
        self.assertEqual(termination_message(reader), "kept\nrefused\n")
        self.assertIsNone(s3_get(volume.bucket, "new.txt"))
        self.assert_torn_down(volume, reader)

    def test_pod_deleted_while_writing_keeps_the_file_in_progress(self):
        """The writer's bytes were accepted by write(); the kernel closes its
        file when the container is killed, and the kubelet unpublishes and
        unstages right after: what it wrote must still reach the store. The
        writer notes the number of each file before it begins it in a
        directory of the node (a hostPath), which outlives the pod."""
        for kind, chunk, writer in WRITERS:
            with self.subTest(kind):
                volume = Volume(self, unique("killed-writer-" + kind), TOOLS[0][1])
                name = unique("writer")
                spec, progress = writer_pod(
                    name, {"persistentVolumeClaim": {"claimName": volume.name}}, chunk, writer)
                start_pods(self, spec)
                wait_phase(name, "Running")
                eventually(lambda: s3_get(volume.bucket, "f1") is not None, "f1 in the bucket", 60)
                self.assert_torn_down(volume, name)
                assert_begun_files_stored(self, volume.bucket, "", progress, volume.name)

    def test_plugin_restart(self):
        """Every tool runs in the plugin's container here (the cluster has no
        systemd), so a restart of the plugin ends the FUSE process under a
        running pod's volume: nothing survives, the staged volume is dead.
        The pod restarted (deleted and made again, as its controller would)
        gets a working volume: the kubelet unpublishes and unstages the dead
        mounts, which succeeds, and stages anew; everything is torn down when
        the pod goes."""
        for tool, context in TOOLS:
            with self.subTest(tool):
                volume = Volume(self, unique("restart-" + tool), context)
                holder = unique("holder")
                start_pods(self, pod(holder, volume.name, "echo before > /data/before.txt && sleep 3600"))
                wait_phase(holder, "Running")
                eventually(lambda: s3_get(volume.bucket, "before.txt") == "before\n",
                           "before.txt in the bucket", 30)
                harness("restart", "plugin")
                eventually(lambda: not processes_naming(volume.bucket), "the tool to end", 30)
                staging = [m for m in volume.mounts() if "/globalmount" in m]
                self.assertEqual(len(staging), 1, volume.mounts())
                probe = harness("exec", "stat", staging[0], check=False)
                self.assertIn("Transport endpoint is not connected", probe.stderr)

                delete_pod(holder)
                eventually(lambda: not volume.mounts(), "the dead mounts of %s to go" % volume.name, 90)
                restarted = unique("restarted")
                start_pods(self, pod(restarted, volume.name, "cat /data/before.txt > /dev/termination-log && "
                                                             "echo after > /data/after.txt && sync"))
                wait_phase(restarted, "Succeeded")
                self.assertEqual(termination_message(restarted), "before\n")
                self.assertEqual(s3_get(volume.bucket, "after.txt"), "after\n")
                self.assert_torn_down(volume, restarted)

    def test_kubelet_restart_reconstructs_and_tears_down(self):
        volume = Volume(self, unique("kubelet-restart"), TOOLS[0][1])
        holder = unique("holder")
        start_pods(self, pod(holder, volume.name,
                             "echo one > /data/one.txt; while [ ! -e /data/two.txt ]; do sleep 0.5; done; "
                             "cat /data/two.txt > /dev/termination-log; sleep 3600"))
        wait_phase(holder, "Running")
        mounted = volume.mounts()
        self.assertEqual(len(mounted), 2, mounted)  # the staging path and the pod's target
        log_start = len(log_of("kubelet"))
        harness("restart", "kubelet")
        eventually(lambda: "Ready" in kubectl("get", "node", NODE, "-o",
                                              "jsonpath={.status.conditions[?(@.status==\"True\")].type}"
                                              ).stdout, "the node ready again")
        # The volume still works under the running pod...
        self.assertEqual(s3_get(volume.bucket, "one.txt"), "one\n")
        staging = [m for m in mounted if "/globalmount" in m][0]
        harness("exec", "sh", "-c", "echo two > %s/two.txt" % staging)
        self.assertEqual(sorted(volume.mounts()), sorted(mounted))
        # ...and the restarted kubelet, which knows it only from its
        # directories, tears it down when the pod goes.
        self.assert_torn_down(volume, holder)
        since = log_of("kubelet")[log_start:]
        failures = [line for line in since.splitlines()
                    if volume.name in line and re.search(r"failed|error", line, re.I)]
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
