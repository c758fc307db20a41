"""Inline volumes under the real kubelet: pods that name a bucket (or a
prefix of one) in their own spec, with a Secret of their namespace, and no
claim. The kubelet then calls NodePublishVolume alone, and
NodeUnpublishVolume when the pod goes; nothing may stay on the node after
that, and nothing is created or deleted in the store. Same cluster and
store as kubelet_e2e_test.py, whose helpers this uses.
"""

import os
import unittest

from kubelet_e2e_test import (CEPH, DRIVER, STATE, TOOLS, WRITERS, apply, assert_begun_files_stored,
                              cluster_mounts, csi, delete_pod, eventually, exchange_script,
                              kubectl, pod_events, pod_with, processes_naming, s3_get, start_pods,
                              termination_message, unique, wait_phase, writer_pod)

# Where the harness's plugin stages inline volumes (its --inline-staging-dir).
INLINE_DIR = os.path.join(STATE, "kubelet", "plugins", DRIVER, "inline")


class Bucket:
    """A bucket of the store for inline volumes, made and removed by the test
    itself (through CreateVolume and DeleteVolume of a bucket-mode volume),
    and a Secret of the pod's namespace with the store's credentials."""

    def __init__(self, test, stem, secret=None):
        self.name = unique(stem)
        csi("Controller.CreateVolume", {
            "name": self.name, "parameters": {}, "secrets": CEPH,
            "volume_capabilities": [{"mount": {}, "access_mode": {"mode": "MULTI_NODE_MULTI_WRITER"}}]})
        test.addCleanup(csi, "Controller.DeleteVolume", {"volume_id": self.name, "secrets": CEPH})
        self.secret = self.name
        apply({"apiVersion": "v1", "kind": "Secret",
               "metadata": {"name": self.secret, "namespace": "default"},
               "stringData": dict(CEPH, **(secret or {}))})
        test.addCleanup(kubectl, "delete", "secret", self.secret, "--ignore-not-found", check=False)

    def source(self, context, prefix="", secret=None, read_only=False):
        """An inline volume source of the bucket, with the tool of `context`."""
        attributes = dict(context, bucket=self.name)
        if prefix:
            attributes["prefix"] = prefix
        return {"csi": {"driver": DRIVER, "readOnly": read_only, "volumeAttributes": attributes,
                        "nodePublishSecretRef": {"name": secret or self.secret}}}


def inline_leftovers():
    """What inline volumes left on the node: mounts and directories of their
    private stagings."""
    left = [m for m in cluster_mounts() if m.startswith(INLINE_DIR + "/")]
    if os.path.isdir(INLINE_DIR):
        left += [os.path.join(INLINE_DIR, e) for e in os.listdir(INLINE_DIR)]
    return left


class InlineTest(unittest.TestCase):
    def assert_torn_down(self, bucket, *pods):
        """Deletes the pods; then no staging, no mount and no process of the
        tool may stay, and the bucket is still there."""
        for name in pods:
            delete_pod(name)
        eventually(lambda: not inline_leftovers(), "the inline stagings to go", 90)
        eventually(lambda: not processes_naming(bucket.name), "the tool of %s to end" % bucket.name, 60)
        self.assertIsNotNone(s3_get(bucket.name, ""), "the bucket stays")

    def test_each_tool_writes_and_reads(self):
        for tool, context in TOOLS:
            with self.subTest(tool):
                bucket = Bucket(self, "inline-" + tool)
                name = unique("inline")
                start_pods(self, pod_with(name, bucket.source(context, prefix="run/1"),
                                          "echo written by %s > /data/hello.txt && sync && "
                                          "cat /data/hello.txt > /dev/termination-log" % tool))
                wait_phase(name, "Succeeded")
                self.assertEqual(termination_message(name), "written by %s\n" % tool)
                self.assertEqual(s3_get(bucket.name, "run/1/hello.txt"), "written by %s\n" % tool)
                self.assert_torn_down(bucket, name)

    def test_two_pods_with_inline_volumes_of_one_bucket(self):
        bucket = Bucket(self, "inline-shared")
        first, second = unique("first"), unique("second")
        # quillfs lists a directory again after --dir-ttl (1 s); rclone keeps
        # its listings for --dir-cache-time (5 min unless told).
        rclone = dict(TOOLS[2][1], options=TOOLS[2][1]["options"] + " --dir-cache-time=1s")
        start_pods(self,
                   pod_with(first, bucket.source(TOOLS[0][1]), exchange_script("first", "second")),
                   pod_with(second, bucket.source(rclone), exchange_script("second", "first")))
        for name in (first, second):
            wait_phase(name, "Succeeded")
        self.assertEqual(termination_message(first), "from-second\n")
        self.assertEqual(termination_message(second), "from-first\n")
        self.assert_torn_down(bucket, first, second)

    def test_pod_deleted_while_writing_loses_nothing_begun(self):
        kind, chunk, writer = WRITERS[0]
        bucket = Bucket(self, "inline-killed")
        name = unique("writer")
        spec, progress = writer_pod(name, bucket.source(TOOLS[0][1], prefix="out"), chunk, writer)
        start_pods(self, spec)
        wait_phase(name, "Running")
        eventually(lambda: s3_get(bucket.name, "out/f1") is not None, "f1 in the bucket", 60)
        self.assert_torn_down(bucket, name)
        assert_begun_files_stored(self, bucket.name, "out/", progress, bucket.name)

    def test_bad_secrets_and_attributes_give_the_pod_a_clear_event(self):
        bucket = Bucket(self, "inline-refused")
        wrong = Bucket(self, "inline-wrong-key", secret={"secretAccessKey": "not-the-key"})
        context = TOOLS[0][1]
        cases = [
            ("a Secret that does not exist", bucket.source(context, secret="no-such-secret"),
             "fetching NodePublishSecretRef default/no-such-secret failed"),
            ("no Secret at all", {"csi": {"driver": DRIVER, "volumeAttributes": {"bucket": bucket.name}}},
             "failed to initialize S3 client: the call carried no secrets"),
            ("a bucket that does not exist",
             {"csi": {"driver": DRIVER, "volumeAttributes": {"bucket": unique("never-made")},
                      "nodePublishSecretRef": {"name": bucket.secret}}},
             "does not exist (an inline volume never creates one)"),
            ("an option only a storage class may set",
             bucket.source(dict(context, options="--log-file=/etc/motd")),
             'option "--log-file=/etc/motd" is not allowed in an inline volume'),
            ("no bucket", {"csi": {"driver": DRIVER, "volumeAttributes": {"prefix": "x"},
                                   "nodePublishSecretRef": {"name": bucket.secret}}},
             'the attribute "bucket" is missing'),
        ]
        # s3fs and rclone would mount with a wrong key and fail only later.
        cases += [("a wrong key for " + tool, wrong.source(tool_context),
                   "cannot be used with the credentials of the volume's Secret")
                  for tool, tool_context in TOOLS]
        for title, source, message in cases:
            with self.subTest(title):
                name = unique("refused")
                start_pods(self, pod_with(name, source, "true"))
                eventually(lambda: message in pod_events(name), "the event: %s" % message, 90)
                self.assertIn("FailedMount", pod_events(name))
                self.assertEqual(kubectl("get", "pod", name, "-o", "jsonpath={.status.phase}").stdout,
                                 "Pending")
                delete_pod(name)
                eventually(lambda: not inline_leftovers(), "nothing left of %s" % name, 60)


if __name__ == "__main__":
    unittest.main()
