"""Tests of what an operator installs: the container image's Dockerfile, the
Kubernetes manifests and the Helm chart (rendered with default and with
non-default values). Everything runs on files of this repository and the
build tree; no cluster, registry or container engine is involved.

Run one suite: deploy_test.py ManifestsTest (ctest runs each suite).
Environment: DEPLOY_BUILD_DIR, the build tree whose binaries the image
copies (the image suite checks them when they are built).
"""

import copy
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import manifest_checks  # noqa: E402
import render_chart  # noqa: E402

DEPLOY = os.path.dirname(HERE)
ROOT = os.path.dirname(DEPLOY)
MANIFESTS = os.path.join(DEPLOY, "kubernetes")
CHART = os.path.join(DEPLOY, "helm", "s3-csi")
CUSTOM_VALUES = os.path.join(HERE, "values-custom.yaml")
YAMLLINT_CONFIG = os.path.join(DEPLOY, ".yamllint")


def yamllint(paths):
    run = subprocess.run(["yamllint", "-s", "-f", "parsable", "-c", YAMLLINT_CONFIG] + paths,
                         capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def manifests():
    return manifest_checks.load_documents([MANIFESTS])


def rendered(value_files=(), namespace="kelvra-s3-csi"):
    return render_chart.render_chart(CHART, value_files, namespace)


class RendererTest(unittest.TestCase):
    """The template subset behaves as Helm's Go templates do."""

    CONTEXT = {
        "Values": {
            "name": "x",
            "empty": "",
            "zero": 0,
            "on": True,
            "off": False,
            "list": [{"n": "a"}, {"n": "b"}],
            "none": [],
            "map": {"b": 2, "a": 1},
            "tricky": 'say "hi"\\ $x #y\n',
        },
        "Release": {"Namespace": "ns"},
    }

    def test_output(self):
        cases = [
            ("plain", "a: b\n", "a: b\n"),
            ("value", "n: {{ .Values.name }}", "n: x"),
            ("root inside range", "{{ range .Values.list }}{{ .n }}{{ $.Release.Namespace }},{{ end }}",
             "ans,bns,"),
            ("range over map in key order", "{{ range .Values.map }}{{ . }}{{ end }}", "12"),
            ("range else", "{{ range .Values.none }}x{{ else }}empty{{ end }}", "empty"),
            ("trim before", "a\n  {{- .Values.name }}", "ax"),
            ("trim after", "{{ .Values.name -}}  \n b", "xb"),
            ("if true", "{{ if .Values.on }}yes{{ else }}no{{ end }}", "yes"),
            ("if false", "{{ if .Values.off }}yes{{ else }}no{{ end }}", "no"),
            ("empty string is false", "{{ if .Values.empty }}yes{{ else }}no{{ end }}", "no"),
            ("zero is false", "{{ if .Values.zero }}yes{{ else }}no{{ end }}", "no"),
            ("empty list is false", "{{ if .Values.none }}yes{{ else }}no{{ end }}", "no"),
            ("nested", "{{ if .Values.on }}{{ range .Values.list }}{{ if $.Values.on }}{{ .n }}"
             "{{ end }}{{ end }}{{ end }}", "ab"),
            ("comment", "a{{/* note */}}b", "ab"),
            ("bool prints like Go", "{{ .Values.on }}", "true"),
            ("quote escapes", "{{ .Values.tricky | quote }}", '"say \\"hi\\"\\\\ $x #y\\n"'),
            ("quote of a literal", '{{ "a b" | quote }}', '"a b"'),
            ("toYaml nindent", "m:{{ toYaml .Values.map | nindent 2 }}", "m:\n  a: 1\n  b: 2"),
            ("indent", "{{ indent 4 \"a\" }}", "    a"),
            ("required passes a value", '{{ required "need it" .Values.name }}', "x"),
        ]
        for title, template, expected in cases:
            with self.subTest(title):
                self.assertEqual(render_chart.render_template(template, self.CONTEXT), expected)

    def test_quoted_values_read_back_as_yaml(self):
        text = render_chart.render_template("v: {{ .Values.tricky | quote }}\n", self.CONTEXT)
        self.assertEqual(yaml.safe_load(text)["v"], self.CONTEXT["Values"]["tricky"])

    def test_errors(self):
        cases = [
            ("missing key", "{{ .Values.nope }}", "no key 'nope'"),
            ("misspelt path below a value", "{{ .Values.name.x }}", "no key 'x'"),
            ("required fails on empty", '{{ required "need it" .Values.empty }}', "need it"),
            ("unclosed if", "{{ if .Values.on }}x", "never closed"),
            ("stray end", "x{{ end }}", "without an open block"),
            ("unknown function", "{{ upper .Values.name }}", "is not a function"),
            ("printing a map", "{{ .Values.map }}", "use toYaml"),
        ]
        for title, template, message in cases:
            with self.subTest(title):
                with self.assertRaises(render_chart.TemplateError) as caught:
                    render_chart.render_template(template, self.CONTEXT)
                self.assertIn(message, str(caught.exception))


class ManifestsTest(unittest.TestCase):
    def test_yamllint(self):
        status, output = yamllint([MANIFESTS, YAMLLINT_CONFIG])
        self.assertEqual(status, 0, output)

    def test_structure(self):
        self.assertEqual(manifest_checks.check(manifests()), [])

    def test_kustomizations_list_every_file(self):
        for directory in (MANIFESTS, os.path.join(MANIFESTS, "examples")):
            with self.subTest(directory):
                with open(os.path.join(directory, "kustomization.yaml"), encoding="utf-8") as f:
                    listed = yaml.safe_load(f)["resources"]
                files = sorted(f for f in os.listdir(directory)
                               if f.endswith(".yaml") and f != "kustomization.yaml")
                self.assertEqual(sorted(r for r in listed if r.endswith(".yaml")), files)
                self.assertEqual(sorted(set(listed)), sorted(listed), "listed twice")


class ChartTest(unittest.TestCase):
    def lint_text(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
            f.write(text)
            f.flush()
            return yamllint([f.name])

    def test_yamllint(self):
        status, output = yamllint([os.path.join(CHART, "Chart.yaml"),
                                   os.path.join(CHART, "values.yaml"), CUSTOM_VALUES])
        self.assertEqual(status, 0, output)
        for title, files in (("default values", []), ("custom values", [CUSTOM_VALUES])):
            with self.subTest(title):
                status, output = self.lint_text(rendered(files))
                self.assertEqual(status, 0, output)

    def test_structure(self):
        for title, files, namespace in (
                ("default values", [], "kelvra-s3-csi"),
                ("custom values", [CUSTOM_VALUES], "storage")):
            with self.subTest(title):
                docs = list(yaml.safe_load_all(rendered(files, namespace)))
                self.assertEqual(manifest_checks.check(docs), [])

    def test_default_values_install_the_plugin_only(self):
        kinds = sorted({d["kind"] for d in yaml.safe_load_all(rendered())})
        self.assertEqual(kinds, ["CSIDriver", "ClusterRole", "ClusterRoleBinding", "DaemonSet",
                                 "Deployment", "Role", "RoleBinding", "Service", "ServiceAccount"])

    def test_default_values_make_the_manifests(self):
        """The chart and deploy/kubernetes describe the same installation;
        only Helm's bookkeeping labels and the release-scoped names of the
        cluster-wide permissions differ."""
        release_scoped = "kelvra-s3-csi-s3-csi-provisioner"

        def normal(value):
            if isinstance(value, dict):
                return {k: normal(v) for k, v in value.items() if k not in (
                    "app.kubernetes.io/instance", "app.kubernetes.io/managed-by")}
            if isinstance(value, list):
                return [normal(v) for v in value]
            return "s3-csi-provisioner" if value == release_scoped else value

        def objects(docs):
            out = {}
            for d in docs:
                if d["kind"] in ("Namespace", "Secret", "StorageClass", "PersistentVolumeClaim", "Pod"):
                    continue
                d = normal(copy.deepcopy(d))
                d["metadata"].pop("labels", None)
                out[(d["kind"], d["metadata"]["name"])] = d
            return out

        chart = objects(yaml.safe_load_all(rendered()))
        plain = objects(manifests())
        self.assertEqual(sorted(chart), sorted(plain))
        for key in plain:
            with self.subTest(key):
                self.assertEqual(chart[key], plain[key])

    def test_releases_share_no_cluster_wide_permissions(self):
        """Cluster-wide objects of two releases, and of the kustomize
        install, differ by name: one install never takes over or removes
        another's permissions. The CSIDriver is the one exception: a
        cluster has one driver of this name."""
        def cluster_wide(docs):
            return {(d["kind"], d["metadata"]["name"]) for d in docs
                    if d["kind"] in ("ClusterRole", "ClusterRoleBinding")}
        installs = {
            "kustomize": cluster_wide(manifests()),
            "release a in storage": cluster_wide(yaml.safe_load_all(
                render_chart.render_chart(CHART, (), "storage", "a"))),
            "release a in kelvra-s3-csi": cluster_wide(yaml.safe_load_all(
                render_chart.render_chart(CHART, (), "kelvra-s3-csi", "a"))),
            "release s3-csi in kelvra-s3-csi": cluster_wide(yaml.safe_load_all(rendered())),
        }
        titles = sorted(installs)
        for i, first in enumerate(titles):
            self.assertEqual(len(installs[first]), 2, first)
            for second in titles[i + 1:]:
                with self.subTest(first=first, second=second):
                    self.assertEqual(installs[first] & installs[second], set())

    def test_two_releases_in_one_namespace_share_no_object(self):
        """Every object of a release, the optional ones too, is named after
        it; the second release leaves the cluster's one CSIDriver to the
        first. What each release selects is its own."""
        optional = ("node:\n  metrics:\n    serviceMonitor:\n      enabled: true\n"
                    "controller:\n  replicas: 2\n  podDisruptionBudget:\n    enabled: true\n")
        with tempfile.NamedTemporaryFile("w", suffix=".yaml") as first, \
                tempfile.NamedTemporaryFile("w", suffix=".yaml") as second:
            first.write(optional)
            second.write(optional + "csiDriver:\n  create: false\n")
            first.flush()
            second.flush()
            releases = {name: list(yaml.safe_load_all(render_chart.render_chart(
                CHART, [values.name], "storage", name))) for name, values in (
                    ("a", first), ("b", second))}
        kinds = {d["kind"] for d in releases["a"]}
        self.assertTrue({"ServiceMonitor", "PodDisruptionBudget", "Service"} <= kinds, kinds)
        self.assertEqual(manifest_checks.check(releases["a"]), [])
        self.assertEqual(manifest_checks.check(releases["b"] + [
            d for d in releases["a"] if d["kind"] == "CSIDriver"]), [])

        def names(docs):
            return {(d["kind"], d["metadata"].get("namespace"), d["metadata"]["name"]) for d in docs}
        self.assertEqual(names(releases["a"]) & names(releases["b"]), set())
        for name, docs in releases.items():
            for d in docs:
                selector = (d.get("spec") or {}).get("selector") or {}
                selector = selector.get("matchLabels", selector)
                if selector and d["kind"] != "StorageClass":
                    with self.subTest(release=name, object=d["metadata"]["name"]):
                        self.assertEqual(selector.get("app.kubernetes.io/instance"), name)

    def test_install_instructions_label_the_namespace(self):
        """Every told chart install first makes its namespace with the Pod
        Security label the node pods need; --create-namespace would make it
        without."""
        with open(os.path.join(CHART, "values.yaml"), encoding="utf-8") as f:
            values = f.read()
        with open(os.path.join(ROOT, "docs", "operator-guide.md"), encoding="utf-8") as f:
            guide = f.read()
        label = re.compile(r"kubectl label namespace (\S+) pod-security\.kubernetes\.io/enforce=privileged")
        for title, text in (("values.yaml", values), ("operator guide", guide)):
            lines = [line.lstrip("# ").strip() for line in text.splitlines()]
            installs = [i for i, line in enumerate(lines) if line.startswith("helm install ")]
            with self.subTest(title):
                self.assertTrue(installs)
            for i in installs:
                with self.subTest(title, line=lines[i]):
                    self.assertNotIn("--create-namespace", lines[i])
                    namespace = re.search(r"--namespace (\S+)", lines[i]).group(1)
                    labelled = [m.group(1) for m in map(label.match, lines[:i]) if m]
                    self.assertIn(namespace, labelled)

    def test_sidecar_releases_agree(self):
        """Manifests, chart and guide name the same sidecar releases."""
        with open(os.path.join(CHART, "values.yaml"), encoding="utf-8") as f:
            images = yaml.safe_load(f)["images"]
        chart = {manifest_checks.image_basename(i["repository"]): i["tag"]
                 for key, i in images.items() if key != "plugin"}
        plain = {manifest_checks.image_basename(c["image"]): manifest_checks.image_tag(c["image"])
                 for w in manifests() if w["kind"] in manifest_checks.WORKLOAD_KINDS
                 for c in w["spec"]["template"]["spec"]["containers"]
                 if manifest_checks.image_basename(c["image"]) in manifest_checks.SIDECARS}
        self.assertEqual(chart, plain)
        with open(os.path.join(ROOT, "docs", "operator-guide.md"), encoding="utf-8") as f:
            guide = f.read()
        for name, tag in plain.items():
            with self.subTest(name):
                self.assertIn("%s:%s" % (name, tag), guide)

    def test_custom_values_reach_the_objects(self):
        docs = list(yaml.safe_load_all(rendered([CUSTOM_VALUES], "storage")))
        installation = manifest_checks.Installation(docs)
        node = installation.find("DaemonSet", "s3-csi-node")["spec"]["template"]["spec"]
        controller = installation.find("Deployment", "s3-csi-controller")["spec"]
        plugin = [c for c in node["containers"] if c["name"] == "s3-csi-plugin"][0]
        with open(CUSTOM_VALUES, encoding="utf-8") as f:
            values = yaml.safe_load(f)
        secret = installation.find("Secret", "s3-csi-credentials", "storage")
        classes = {sc["metadata"]["name"]: sc for sc in installation.all("StorageClass")}
        checks = [
            ("registry and tag", plugin["image"], "registry.example.com/storage/s3-csi:v1.34.7-rc1"),
            ("pull policy", plugin["imagePullPolicy"], "Always"),
            ("verbosity", "--v=4" in plugin["args"], True),
            ("node selector", node["nodeSelector"], {"kubernetes.io/os": "linux"}),
            ("architectures of the node pods",
             manifest_checks.admitted_label_values(node, "kubernetes.io/arch"), {"arm64"}),
            ("architectures of the controller",
             manifest_checks.admitted_label_values(controller["template"]["spec"], "kubernetes.io/arch"),
             {"arm64"}),
            ("plugin resources", plugin["resources"], values["node"]["resources"]["plugin"]),
            ("pull secrets", node["imagePullSecrets"], [{"name": "registry-login"}]),
            ("replicas", controller["replicas"], 2),
            ("update strategy", installation.find("DaemonSet", "s3-csi-node")["spec"]["updateStrategy"],
             {"type": "OnDelete"}),
            ("controller tolerations", controller["template"]["spec"]["tolerations"],
             values["controller"]["tolerations"]),
            ("controller pod anti-affinity beside the node affinity",
             sorted(controller["template"]["spec"]["affinity"]),
             ["nodeAffinity", "podAntiAffinity"]),
            ("controller pod anti-affinity",
             controller["template"]["spec"]["affinity"]["podAntiAffinity"],
             values["controller"]["affinity"]["podAntiAffinity"]),
            ("provisioner mirror keeps its tag",
             controller["template"]["spec"]["containers"][0]["image"],
             "registry.example.com/mirror/csi-provisioner:v5.2.0"),
            ("secret survives quoting", secret["stringData"]["secretAccessKey"],
             values["secret"]["secretAccessKey"]),
            ("storage classes", sorted(classes), ["s3-fast", "s3-shared"]),
            ("retain", classes["s3-fast"]["reclaimPolicy"], "Retain"),
            ("options", classes["s3-fast"]["parameters"]["options"],
             "--s3-provider=Other --vfs-write-back=0s"),
            ("prefix mode", classes["s3-shared"]["parameters"]["bucket"], "team-volumes"),
        ]
        for title, got, expected in checks:
            with self.subTest(title):
                self.assertEqual(got, expected)

    def test_notes(self):
        notes = os.path.join(CHART, "templates", "NOTES.txt")
        with open(notes, encoding="utf-8") as f:
            template = f.read()
        for title, files, expected in (("default values", [], "No storage classes were made"),
                                       ("custom values", [CUSTOM_VALUES], "  s3-fast\n  s3-shared")):
            with self.subTest(title):
                text = render_chart.render_template(
                    template, render_chart.chart_context(CHART, files, "storage"), "NOTES.txt")
                self.assertIn("kubectl -n storage get daemonset/s3-csi-node", text)
                self.assertIn(expected, text)

    def test_claims_only(self):
        """Without inline volumes the CSIDriver allows Persistent alone, and
        the kubelet need not mark anything."""
        with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
            yaml.safe_dump({"csiDriver": {"inlineVolumes": False}}, f)
            f.flush()
            docs = list(yaml.safe_load_all(rendered([f.name], "storage")))
        self.assertEqual(manifest_checks.check(docs), [])
        self.assertEqual(manifest_checks.Installation(docs).find("CSIDriver", "io.kelvra.s3.csi")["spec"],
                         {"attachRequired": False, "podInfoOnMount": False, "fsGroupPolicy": "None",
                          "volumeLifecycleModes": ["Persistent"]})

    def test_storage_classes_with_a_secret_made_elsewhere(self):
        with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
            yaml.safe_dump({"storageClasses": {"enabled": True}}, f)
            f.flush()
            docs = list(yaml.safe_load_all(rendered([f.name], "storage")))
        self.assertIsNone(manifest_checks.Installation(docs).find("Secret", "s3-csi-credentials"))
        self.assertEqual(manifest_checks.check(docs, [("storage", "s3-csi-credentials")]), [])
        self.assertIn("StorageClass s3-bucket: node-stage secret storage/s3-csi-credentials does not exist",
                      manifest_checks.check(docs))

    def test_created_secret_needs_its_credentials(self):
        for missing in ("accessKeyID", "secretAccessKey", "endpoint"):
            with self.subTest(missing):
                secret = {"create": True, "accessKeyID": "a", "secretAccessKey": "s",
                          "endpoint": "https://s3.example.com"}
                secret[missing] = ""
                with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
                    yaml.safe_dump({"secret": secret}, f)
                    f.flush()
                    with self.assertRaises(render_chart.TemplateError) as caught:
                        rendered([f.name])
                self.assertIn("secret.%s is required" % missing, str(caught.exception))


# Helpers for the broken inputs below.
def find(docs, kind, name):
    for d in docs:
        if d.get("kind") == kind and d["metadata"]["name"] == name:
            return d
    raise KeyError("%s %s" % (kind, name))


def pod_spec(docs, kind, name):
    return find(docs, kind, name)["spec"]["template"]["spec"]


def container(docs, kind, name, container_name):
    return [c for c in pod_spec(docs, kind, name)["containers"] if c["name"] == container_name][0]


def node_container(docs, name="s3-csi-plugin"):
    return container(docs, "DaemonSet", "s3-csi-node", name)


def controller_plugin(docs):
    return container(docs, "Deployment", "s3-csi-controller", "s3-csi-plugin")


def add_host_path(docs, name, path, kind):
    """Mounts the host's `path` at the same place in the node plugin."""
    host_path = {"path": path}
    if kind:
        host_path["type"] = kind
    pod_spec(docs, "DaemonSet", "s3-csi-node")["volumes"].append({"name": name, "hostPath": host_path})
    node_container(docs)["volumeMounts"].append({"name": name, "mountPath": path})


def set_env(c, name, value):
    for e in c["env"]:
        if e["name"] == name:
            e.clear()
            e.update({"name": name, "value": value})
            return
    c["env"].append({"name": name, "value": value})


def mount(c, volume):
    return [m for m in c["volumeMounts"] if m["name"] == volume][0]


def drop_mounts(c, *volumes):
    c["volumeMounts"] = [m for m in c["volumeMounts"] if m["name"] not in volumes]


def storage_classes(docs):
    return [d for d in docs if d["kind"] == "StorageClass"]


def first_class(docs):
    return storage_classes(docs)[0]


def drop_rule(docs, kind, name, resource):
    role = find(docs, kind, name)
    role["rules"] = [r for r in role["rules"] if resource not in r["resources"]]


def replace_arg(c, prefix, new):
    c["args"] = [new if a.startswith(prefix) else a for a in c["args"]]


def drop_probe(c, kind):
    c.pop(kind)


def metrics_on(c, host):
    """Moves the plugin's metrics to `host`, on the same port."""
    address = [a for a in c["args"] if a.startswith("--metrics-address=")][0]
    replace_arg(c, "--metrics-address", "--metrics-address=%s:%s" % (host, address.rpartition(":")[2]))


def node_terms(docs, kind, name):
    """The required node affinity's selector terms of a workload's pods."""
    return pod_spec(docs, kind, name)["affinity"]["nodeAffinity"][
        "requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"]


def node_expression(docs, kind, name, key):
    return [e for e in node_terms(docs, kind, name)[0]["matchExpressions"] if e["key"] == key][0]


def services(docs):
    return [d for d in docs if d["kind"] == "Service"]


# (what breaks, how, a text the problem must contain). Each case is applied
# to the manifests and to the rendered chart (the chart has no example claim
# or pod; those cases are skipped there).
BROKEN = [
    ("node plugin without a readiness probe",
     lambda d: drop_probe(node_container(d), "readinessProbe"), "no readinessProbe on /healthz"),
    ("node plugin's startup probe on another port",
     lambda d: node_container(d)["startupProbe"]["httpGet"].update(port=9999),
     "startupProbe port 9999"),
    ("controller without its livenessprobe sidecar",
     lambda d: pod_spec(d, "Deployment", "s3-csi-controller")["containers"].pop(1),
     "no livenessprobe sidecar"),
    ("controller plugin without a liveness probe",
     lambda d: drop_probe(controller_plugin(d), "livenessProbe"), "no livenessProbe on /healthz"),
    ("metrics on a port the container does not declare",
     lambda d: replace_arg(node_container(d), "--metrics-address", "--metrics-address=[$(NODE_IP)]:9999"),
     "is not declared as the port"),
    ("metrics on the node's loopback",
     lambda d: metrics_on(node_container(d), "127.0.0.1"),
     "Prometheus cannot reach it"),
    ("no Service for the metrics",
     lambda d: d.remove(services(d)[0]), "no Service offers the metrics port"),
    ("metrics Service selecting other pods",
     lambda d: services(d)[0]["spec"]["selector"].update({"app.kubernetes.io/component": "controller"}),
     "no Service offers the metrics port"),
    ("node pods on any node",
     lambda d: pod_spec(d, "DaemonSet", "s3-csi-node").pop("affinity"),
     "no kubernetes.io/arch selector"),
    ("controller on any architecture",
     lambda d: node_terms(d, "Deployment", "s3-csi-controller")[0]["matchExpressions"].remove(
         node_expression(d, "Deployment", "s3-csi-controller", "kubernetes.io/arch")),
     "no kubernetes.io/arch selector"),
    ("a second node term without the architecture",
     lambda d: node_terms(d, "DaemonSet", "s3-csi-node").append(
         {"matchExpressions": [{"key": "kubernetes.io/os", "operator": "In", "values": ["linux"]}]}),
     "no kubernetes.io/arch selector"),
    ("an architecture the image lacks",
     lambda d: node_expression(d, "DaemonSet", "s3-csi-node", "kubernetes.io/arch")["values"].append(
         "s390x"),
     "kubernetes.io/arch admits s390x: the image holds executables for"),
    ("Windows nodes",
     lambda d: node_expression(d, "Deployment", "s3-csi-controller", "kubernetes.io/os").update(
         values=["windows"]),
     "the image holds Linux executables only"),
    ("a node selector that contradicts the affinity",
     lambda d: pod_spec(d, "DaemonSet", "s3-csi-node").update(nodeSelector={"kubernetes.io/os": "windows"}),
     "kubernetes.io/os selects no node"),
    ("registrar talks to another socket",
     lambda d: set_env(node_container(d, "node-driver-registrar"), "ADDRESS", "/csi/other.sock"),
     "is not the plugin's socket"),
    ("livenessprobe finds the socket on another volume",
     lambda d: mount(node_container(d, "liveness-probe"), "plugin-dir").update(name="registration-dir"),
     "is not the plugin's socket"),
    ("provisioner without the socket volume",
     lambda d: drop_mounts(container(d, "Deployment", "s3-csi-controller", "csi-provisioner"),
                           "socket-dir"),
     "on no volume of this container"),
    ("registration path of another driver",
     lambda d: set_env(node_container(d, "node-driver-registrar"), "DRIVER_REG_SOCK_PATH",
                       "/var/lib/kubelet/plugins/s3.csi/csi.sock"),
     "--kubelet-registration-path"),
    ("registration directory not mounted",
     lambda d: drop_mounts(node_container(d, "node-driver-registrar"), "registration-dir"),
     "plugins_registry is not mounted"),
    ("kubelet directory without propagation",
     lambda d: mount(node_container(d), "kubelet-dir").pop("mountPropagation"),
     "Bidirectional"),
    ("kubelet directory at another path inside",
     lambda d: mount(node_container(d), "kubelet-dir").update(mountPath="/kubelet"),
     "is not mounted"),
    ("node plugin not privileged",
     lambda d: node_container(d).pop("securityContext"),
     "must be privileged"),
    ("PLUGIN_DIR not the host path of /csi",
     lambda d: set_env(node_container(d), "PLUGIN_DIR", "/var/lib/kubelet/plugins/other"),
     "PLUGIN_DIR"),
    ("no plugin directory at /csi",
     lambda d: mount(node_container(d), "plugin-dir").update(mountPath="/plugin"),
     "no host directory mounted at /csi"),
    ("/dev/fuse as a device that must exist",
     lambda d: add_host_path(d, "fuse-device", "/dev/fuse", "CharDevice"),
     "hostPath /dev/fuse of type CharDevice keeps the pod pending"),
    ("host directories made where they are missing",
     lambda d: add_host_path(d, "dbus-dir", "/run/dbus", "DirectoryOrCreate"),
     "hostPath /run/dbus (type DirectoryOrCreate) is created on nodes without it"),
    ("a host path without a type",
     lambda d: add_host_path(d, "systemd-dir", "/run/systemd", None),
     "hostPath /run/systemd (type unset) is created"),
    ("no way to the host's systemd",
     lambda d: drop_mounts(node_container(d), "host-run"),
     "system bus"),
    ("only the private socket, outside the host's process namespace",
     lambda d: (drop_mounts(node_container(d), "host-run"),
                add_host_path(d, "systemd-dir", "/run/systemd", "Directory")),
     "system bus"),
    ("registrar without a health endpoint",
     lambda d: node_container(d, "node-driver-registrar")["args"].remove(
         "--http-endpoint=127.0.0.1:9809"),
     "a lost registration would never be noticed"),
    ("registrar without a liveness probe",
     lambda d: node_container(d, "node-driver-registrar").pop("livenessProbe"),
     "no livenessProbe on /healthz of port 9809"),
    ("livenessprobe on every interface of the node",
     lambda d: replace_arg(node_container(d, "liveness-probe"), "--http-endpoint",
                           "--health-port=9810"),
     "listens on port 9810 of every interface"),
    ("registrar on every interface of the node",
     lambda d: replace_arg(node_container(d, "node-driver-registrar"), "--http-endpoint",
                           "--http-endpoint=:9809"),
     "listens on port 9809 of every interface"),
    ("probe of a loopback listener at the pod's address",
     lambda d: node_container(d)["livenessProbe"]["httpGet"].pop("host"),
     "set httpGet.host"),
    ("controller plugin as root",
     lambda d: (pod_spec(d, "Deployment", "s3-csi-controller").pop("securityContext"),
                controller_plugin(d)["securityContext"].update(runAsUser=0)),
     "container s3-csi-plugin: runs as root"),
    ("controller plugin privileged",
     lambda d: controller_plugin(d)["securityContext"].update(privileged=True),
     "is privileged but needs no privilege"),
    ("controller plugin on a writable root file system",
     lambda d: controller_plugin(d)["securityContext"].update(readOnlyRootFilesystem=False),
     "set readOnlyRootFilesystem"),
    ("provisioner may gain privileges",
     lambda d: container(d, "Deployment", "s3-csi-controller", "csi-provisioner")[
         "securityContext"].pop("allowPrivilegeEscalation"),
     "set allowPrivilegeEscalation false"),
    ("controller plugin keeps its capabilities",
     lambda d: controller_plugin(d)["securityContext"].pop("capabilities"),
     "drop ALL"),
    ("namespace refuses privileged pods",
     lambda d: find(d, "Namespace", "kelvra-s3-csi")["metadata"]["labels"].update(
         {"pod-security.kubernetes.io/enforce": "baseline"}),
     "not privileged: the node pods would be refused"),
    ("node id from the pod name",
     lambda d: [e for e in node_container(d)["env"] if e["name"] == "NODE_ID"][0]
     ["valueFrom"]["fieldRef"].update(fieldPath="metadata.name"),
     "spec.nodeName"),
    ("the same node id on every node",
     lambda d: replace_arg(node_container(d), "--nodeid", "--nodeid=node-1"),
     "spec.nodeName"),
    ("node cache in a directory of the container alone",
     lambda d: replace_arg(node_container(d), "--quillfs-cache-dir",
                           "--quillfs-cache-dir=/var/cache/quillfs"),
     "is not the same directory on the host and in the plugin"),
    ("image without tag",
     lambda d: node_container(d).update(image="kelvra/s3-csi"),
     "has no fixed tag"),
    ("image tag latest",
     lambda d: node_container(d, "liveness-probe").update(
         image="registry.k8s.io/sig-storage/livenessprobe:latest"),
     "has no fixed tag"),
    ("provisioner of an older major release",
     lambda d: container(d, "Deployment", "s3-csi-controller", "csi-provisioner").update(
         image="registry.k8s.io/sig-storage/csi-provisioner:v3.6.0"),
     "must be a v5 release"),
    ("undefined variable in args",
     lambda d: replace_arg(node_container(d), "--endpoint", "--endpoint=$(ENDPOINT)"),
     "$(ENDPOINT) is not defined"),
    ("unknown plugin flag",
     lambda d: node_container(d)["args"].append("--node-id=x"),
     "unknown plugin flag -node-id"),
    ("a word before the plugin's flags",
     lambda d: node_container(d)["args"].insert(0, "node"),
     "arguments after a non-flag are ignored"),
    ("plugin endpoint over TCP",
     lambda d: set_env(node_container(d), "CSI_ENDPOINT", "tcp://127.0.0.1:10000"),
     "not a unix socket"),
    ("plugin socket outside any volume",
     lambda d: set_env(node_container(d), "CSI_ENDPOINT", "unix://tmp/csi.sock"),
     "not on a shared volume"),
    ("plugin run by another command",
     lambda d: node_container(d).update(command=["/bin/s3-csi"]),
     "is not the plugin"),
    ("verbosity not a number",
     lambda d: replace_arg(node_container(d), "--v=", "--v=high"),
     "is not a number"),
    ("probe on another port",
     lambda d: node_container(d)["ports"][0].update(containerPort=9999),
     "its sidecar listens on"),
    ("selector does not match",
     lambda d: find(d, "DaemonSet", "s3-csi-node")["spec"]["selector"]["matchLabels"].update(
         extra="x"),
     "selector does not match"),
    ("mount of an undefined volume",
     lambda d: node_container(d)["volumeMounts"].append({"name": "cache", "mountPath": "/cache"}),
     "mounts undefined volume cache"),
    ("provisioner without leader election",
     lambda d: container(d, "Deployment", "s3-csi-controller", "csi-provisioner")["args"].remove(
         "--leader-election"),
     "--leader-election is off"),
    ("provisioner may not create volumes",
     lambda d: drop_rule(d, "ClusterRole", "s3-csi-provisioner", "persistentvolumes"),
     "may not create/delete/get/list/watch persistentvolumes"),
    ("provisioner may not hold leases",
     lambda d: drop_rule(d, "Role", "s3-csi-provisioner", "leases"),
     "leader election"),
    ("provisioner may not read the secret",
     lambda d: drop_rule(d, "Role", "s3-csi-provisioner", "secrets"),
     "may not read secrets"),
    ("binding to a missing role",
     lambda d: find(d, "RoleBinding", "s3-csi-provisioner")["roleRef"].update(name="s3-csi"),
     "Role s3-csi does not exist"),
    ("attach required",
     lambda d: find(d, "CSIDriver", "io.kelvra.s3.csi")["spec"].update(attachRequired=True),
     "attachRequired"),
    ("inline volumes the kubelet does not mark",
     lambda d: find(d, "CSIDriver", "io.kelvra.s3.csi")["spec"].update(
         podInfoOnMount=False, volumeLifecycleModes=["Persistent", "Ephemeral"]),
     "podInfoOnMount must be true"),
    ("an unknown lifecycle mode",
     lambda d: find(d, "CSIDriver", "io.kelvra.s3.csi")["spec"].update(
         volumeLifecycleModes=["Persistent", "Inline"]),
     "volumeLifecycleModes must be"),
    ("inline volumes staged outside the kubelet directory",
     lambda d: container(d, "DaemonSet", "s3-csi-node", "s3-csi-plugin")["args"].append(
         "--inline-staging-dir=/srv/inline"),
     "is not in the kubelet directory"),
    ("storage class for another provisioner",
     lambda d: first_class(d).update(provisioner="io.kelvra.s3"),
     "claims would stay pending"),
    ("misspelt parameter",
     lambda d: first_class(d)["parameters"].update(mountr="s3fs"),
     "'mountr' is read by nobody"),
    ("unknown mounter",
     lambda d: first_class(d)["parameters"].update(mounter="goofys"),
     "silently mean quillfs"),
    ("invalid shared bucket",
     lambda d: storage_classes(d)[-1]["parameters"].update(bucket="Shared_Volumes"),
     "not a valid bucket name"),
    ("secret that does not exist",
     lambda d: first_class(d)["parameters"].update(
         {"csi.storage.k8s.io/node-stage-secret-name": "s3-creds"}),
     "node-stage secret kelvra-s3-csi/s3-creds does not exist"),
    ("no node-stage secret namespace",
     lambda d: first_class(d)["parameters"].pop("csi.storage.k8s.io/node-stage-secret-namespace"),
     "no node-stage secret"),
    ("secret without endpoint",
     lambda d: find(d, "Secret", "s3-csi-credentials")["stringData"].pop("endpoint"),
     "has no key endpoint"),
    ("claim of a missing class",
     lambda d: find(d, "PersistentVolumeClaim", "s3-example")["spec"].update(storageClassName="s3"),
     "storage class s3 does not exist"),
    ("pod of a missing claim",
     lambda d: find(d, "Pod", "s3-example")["spec"]["volumes"][0]["persistentVolumeClaim"].update(
         claimName="s3"),
     "claim s3 does not exist"),
    ("object without namespace",
     lambda d: find(d, "ServiceAccount", "s3-csi-node")["metadata"].pop("namespace"),
     "no namespace"),
]


class BrokenInputsTest(unittest.TestCase):
    """Each check fires on the fault it is there for, and only the broken
    input shows problems."""

    def sources(self):
        return [("manifests", manifests()),
                ("chart", list(yaml.safe_load_all(rendered([CUSTOM_VALUES], "kelvra-s3-csi"))))]

    def test_each_check_fires(self):
        for source, docs in self.sources():
            self.assertEqual(manifest_checks.check(docs), [], source)
            for title, breaks, expected in BROKEN:
                with self.subTest(source=source, case=title):
                    broken = copy.deepcopy(docs)
                    try:
                        breaks(broken)
                    except (KeyError, IndexError):
                        if source == "chart":
                            continue  # an example object the chart does not make
                        raise
                    problems = manifest_checks.check(broken)
                    self.assertTrue(any(expected in p for p in problems),
                                    "%r not among %s" % (expected, problems))


BUILD_STAGE_SCRIPT = os.path.join(DEPLOY, "image", "build.sh")


class ImageTest(unittest.TestCase):
    """The Dockerfile builds as the README says, for the platform asked,
    and copies what the build makes to where the manifests run it."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "Dockerfile"), encoding="utf-8") as f:
            # Continuation lines joined, comments dropped.
            text = re.sub(r"\\\n", " ", f.read())
        cls.instructions = [line.strip() for line in text.splitlines()
                            if line.strip() and not line.lstrip().startswith("#")]
        with open(BUILD_STAGE_SCRIPT, encoding="utf-8") as f:
            cls.build_script = [line.strip() for line in f
                                if line.strip() and not line.lstrip().startswith("#")]
        cls.build_dir = os.environ.get("DEPLOY_BUILD_DIR")

    def stage(self, index):
        stages, current = [], None
        for line in self.instructions:
            if line.upper().startswith("FROM "):
                current = []
                stages.append((line, current))
            elif current is not None:
                current.append(line)
        return stages[index]

    def test_both_stages_are_debian_12(self):
        for index in (0, -1):
            with self.subTest(index):
                base = [w for w in self.stage(index)[0].split()[1:] if not w.startswith("--")][0]
                self.assertRegex(base, r"^debian:12(-slim)?$")

    def test_build_stage_cross_compiles_for_the_platform_asked(self):
        """The build stage runs on the builder's platform and builds for the
        image's: nothing of the build is emulated."""
        line, build = self.stage(0)
        self.assertIn("--platform=$BUILDPLATFORM", line.split())
        self.assertIn("ARG TARGETARCH", build)
        runs = [line[4:] for line in build if line.startswith("RUN ")]
        self.assertEqual(runs, ['deploy/image/build.sh "$TARGETARCH" /out'])

    def test_build_stage_runs_the_readme_commands(self):
        """deploy/image/build.sh runs the README's two commands, for the
        architecture asked and with only what ships."""
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = {line.split("#")[0].strip() for line in f if line.startswith("    ")}
        commands = []
        for line in self.build_script:
            match = re.search(r'"\$root/(scripts/[a-z-]+\.sh)" (\w+)', line)
            if match:
                commands.append(match.group(1) + " " + match.group(2))
                with self.subTest(line):
                    self.assertIn("ARCH=$arch ", line)
        self.assertEqual(commands, ["scripts/install-deps.sh build", "scripts/build.sh release"])
        self.assertTrue(any("TESTS=OFF" in line and "scripts/build.sh" in line
                            for line in self.build_script))
        for command in commands:
            with self.subTest(command):
                self.assertIn(command, readme)

    def test_entrypoint_is_the_plugin_the_manifests_run(self):
        entry = [line for line in self.stage(-1)[1] if line.startswith("ENTRYPOINT")]
        self.assertEqual(entry, ['ENTRYPOINT ["%s"]' % manifest_checks.PLUGIN_EXECUTABLE])

    def copied_binaries(self):
        """The build-tree paths the build stage strips into /out."""
        text = " ".join(self.build_script)
        match = re.search(r"for bin in ([^;]+);", text)
        self.assertIsNotNone(match, "no loop over the binaries in the build stage")
        return match.group(1).split()

    def test_runtime_stage_installs_the_tools(self):
        text = " ".join(self.stage(-1)[1])
        for package in ("ca-certificates", "fuse3", "mount", "s3fs", "rclone",
                        "$(cat /tmp/runtime-packages)", "--no-install-recommends"):
            with self.subTest(package):
                self.assertIn(" %s " % package, " %s " % text)

    def test_runtime_stage_puts_every_binary_on_the_path(self):
        copies = [line.split() for line in self.stage(-1)[1]
                  if line.startswith("COPY --from=build /out/") and "runtime-packages" not in line]
        self.assertTrue(copies)
        for copy_line in copies:
            with self.subTest(" ".join(copy_line)):
                self.assertEqual(copy_line[-1], "/usr/bin/")
        copied = {os.path.basename(p) for line in copies for p in line[2:-1]}
        # quillfs must be /usr/bin/quillfs: the plugin copies it from there.
        self.assertEqual(copied, {os.path.basename(b) for b in self.copied_binaries()})
        self.assertIn("quillfs", copied)
        self.assertIn(os.path.basename(manifest_checks.PLUGIN_EXECUTABLE), copied)

    def built(self):
        """The binaries of the image that this build tree makes; skips those
        whose sources are not in the tree yet."""
        if not self.build_dir:
            self.skipTest("DEPLOY_BUILD_DIR not set")
        found = []
        for relative in self.copied_binaries():
            if not os.path.exists(os.path.join(ROOT, os.path.dirname(relative), "CMakeLists.txt")):
                continue
            found.append(os.path.join(self.build_dir, relative))
        if not found:
            self.skipTest("none of the image's binaries is part of the build yet")
        return found

    def test_build_makes_every_copied_binary(self):
        for path in self.built():
            with self.subTest(path):
                self.assertTrue(os.access(path, os.X_OK), "%s is not built" % path)

    def test_runtime_packages_cover_the_binaries(self):
        binaries = [p for p in self.built() if os.access(p, os.X_OK)]
        run = subprocess.run([os.path.join(DEPLOY, "image", "runtime-packages.sh")] + binaries,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("libc6", run.stdout.split())

    def test_quillfs_needs_no_runtime_package(self):
        # The host's systemd runs a copy of it with the host's own userland.
        if os.environ.get("DEPLOY_STATIC_QUILLFS") != "ON":
            self.skipTest("this build tree links quillfs dynamically")
        quillfs = [p for p in self.built() if os.path.basename(p) == "quillfs"]
        self.assertEqual(len(quillfs), 1)
        kind = subprocess.run(["file", "-b", quillfs[0]], capture_output=True, text=True).stdout
        self.assertIn("statically linked", kind)
        run = subprocess.run([os.path.join(DEPLOY, "image", "runtime-packages.sh"), quillfs[0]],
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout), (0, ""), run.stderr)

    def test_runtime_packages_refuse_what_no_package_provides(self):
        with tempfile.TemporaryDirectory() as tmp:
            foreign = "amd64" if subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                text=True).stdout.strip() != "amd64" else "arm64"
            cases = [
                ("not an executable", [os.path.join(tmp, "missing")], "is not an executable file"),
                ("library outside any package", ["/bin/true"], None),
                ("an executable of another architecture", ["--arch", foreign, "/bin/true"],
                 "/bin/true is no executable for %s" % foreign),
                ("no architecture", ["--arch", "x86", "/bin/true"], "x86 is no Debian architecture"),
            ]
            for title, args, message in cases:
                with self.subTest(title):
                    env = dict(os.environ)
                    if message is None:
                        # A copy of a system library in a private directory
                        # stands for one we would have built ourselves.
                        libc = subprocess.run(["sh", "-c", "ldd /bin/true | awk '/libc.so/ {print $3}'"],
                                              capture_output=True, text=True).stdout.strip()
                        private = os.path.join(tmp, os.path.basename(libc))
                        with open(libc, "rb") as src, open(private, "wb") as dst:
                            dst.write(src.read())
                        env["LD_LIBRARY_PATH"] = tmp
                        message = "no Debian package provides %s" % private
                    run = subprocess.run([os.path.join(DEPLOY, "image", "runtime-packages.sh")] + args,
                                         capture_output=True, text=True, env=env)
                    self.assertNotEqual(run.returncode, 0)
                    self.assertIn(message, run.stderr)


class GuideTest(unittest.TestCase):
    """docs/operator-guide.md quotes the plugin's own texts and names."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "docs", "operator-guide.md"), encoding="utf-8") as f:
            cls.guide = f.read()
        sources = []
        for top in ("pkg", "cmd"):
            for directory, _, names in os.walk(os.path.join(ROOT, top)):
                for name in names:
                    if name.endswith((".cc", ".h")) and not name.endswith("_test.cc"):
                        with open(os.path.join(directory, name), encoding="utf-8") as f:
                            sources.append(f.read())
        cls.source = "\n".join(sources)

    def quoted_log_lines(self):
        section = self.guide[self.guide.index("## Troubleshooting"):self.guide.index("## Security")]
        for row in section.splitlines():
            if row.startswith("| `"):
                yield from re.findall(r"`([^`]+)`", row.split("|")[1])

    def test_log_lines_are_the_plugins(self):
        """Every literal part of a quoted log line is in the code, so that
        operators can search the log for it."""
        # The call interceptor writes these around every failure text.
        prefix = re.compile(r"^GRPC error: (rpc error: code = \w+ desc = )?")
        placeholder = re.compile(r"%[a-z#]|\[\.\.\.\]|\.\.\.")
        lines = list(self.quoted_log_lines())
        self.assertGreater(len(lines), 10)
        for wrapper in ("GRPC error: %v", "rpc error: code = %s desc = %s"):
            self.assertIn(wrapper, self.source)
        for line in lines:
            for part in placeholder.split(prefix.sub("", line)):
                part = part.strip(" .")
                if len(part) >= 8:
                    with self.subTest(line=line, part=part):
                        self.assertIn(part, self.source)

    def test_every_metric_is_documented(self):
        """docs/metrics.md describes every series the plugin and quillfs
        register, and no other."""
        with open(os.path.join(ROOT, "docs", "metrics.md"), encoding="utf-8") as f:
            doc = f.read()
        registered = set(re.findall(r'"((?:s3csi|quillfs)_[a-z_]*[a-z])"', self.source))
        documented = set(re.findall(r"^\| `((?:s3csi|quillfs)_[a-z_]+)`", doc, re.M))
        self.assertGreater(len(registered), 30)
        self.assertEqual(registered, documented)

    def test_names_operators_set(self):
        names = (sorted(manifest_checks.PARAMETERS) + sorted(manifest_checks.MOUNTERS)
                 + list(manifest_checks.SECRET_KEYS_REQUIRED) + ["region", "capacity", "--no-systemd",
                                                                "--s3-provider=Other", "--vfs-write-back=0s"])
        for name in names:
            with self.subTest(name):
                self.assertIn("`%s`" % name, self.guide)


    def test_uninstalling_deletes_secrets_only_once_the_volumes_are_gone(self):
        """DeleteVolume needs the Secret: a claim deleted together with its
        Secret (one delete of the examples, while the pod still holds the
        claim) leaves its volume Released and its bucket in the store."""
        section = self.guide[self.guide.index("## Uninstalling"):]
        steps = ["examples/pod.yaml", "examples/pvc.yaml", "kubectl wait --for=delete pv/",
                 "kubectl delete -k deploy/kubernetes/examples", "kubectl delete -k deploy/kubernetes`"]
        places = [section.find(step) for step in steps]
        self.assertNotIn(-1, places, list(zip(steps, places)))
        self.assertEqual(places, sorted(places), steps)

    def test_inline_volume_options_are_the_plugins(self):
        """The guide lists exactly the options each tool lets an inline
        volume set."""
        with open(os.path.join(ROOT, "pkg", "mounter", "inline_options.cc"), encoding="utf-8") as f:
            code = f.read()
        section = self.guide[self.guide.index("## Inline volumes"):self.guide.index("## The Secret")]
        for tool, array in (("quillfs", "kQuillfs"), ("rclone", "kRclone"), ("s3fs", "kS3fs")):
            with self.subTest(tool):
                body = code[code.index("constexpr Allowed %s[]" % array):]
                allowed = set(re.findall(r'\{"([a-z0-9_-]+)", Form::', body[:body.index("};")]))
                row = re.search(r"^\| %s \| (.*) \|$" % tool, section, re.M).group(1)
                listed = {re.sub(r"^--|=$", "", name) for name in re.findall(r"`([^`]+)`", row)}
                self.assertGreater(len(allowed), 10)
                self.assertEqual(listed, allowed)


class PluginArgsTest(unittest.TestCase):
    """The real plugin starts with the command line each workload gives it
    and answers the calls its sidecars and the kubelet make first; the node
    id reaches it from the NODE_ID variable (spec.nodeName in a cluster)."""

    @classmethod
    def setUpClass(cls):
        build = os.environ.get("DEPLOY_BUILD_DIR")
        cls.plugin = os.path.join(build or "", "cmd", "plugin", "s3-csi-plugin")
        cls.csi_call = os.path.join(build or "", "cmd", "csi-call", "csi-call")
        if not (build and os.access(cls.plugin, os.X_OK) and os.access(cls.csi_call, os.X_OK)):
            raise unittest.SkipTest("the plugin and csi-call are not built in DEPLOY_BUILD_DIR")

    def call(self, endpoint, method):
        run = subprocess.run([self.csi_call, "--endpoint", endpoint, "--timeout", "10s", method, "{}"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def start(self, container, tmp):
        """Runs the plugin as the container would, on a socket in tmp; its
        metrics, if the workload asks for them, on another socket there
        instead of a port of this machine."""
        endpoint = "unix://" + os.path.join(tmp, "csi.sock")
        env = {e["name"]: e.get("value", "") for e in container.get("env") or []}
        env.update(CSI_ENDPOINT=endpoint, NODE_ID="node-7", NODE_IP="127.0.0.1")
        args = [manifest_checks.expand(str(a), env) for a in container.get("args") or []]
        args = ["--metrics-address=unix:" + os.path.join(tmp, "metrics.sock")
                if a.startswith("--metrics-address=") else a for a in args]
        log = open(os.path.join(tmp, "stderr"), "w+")
        process = subprocess.Popen([self.plugin] + args, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, cwd=tmp)
        self.addCleanup(log.close)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        for _ in range(200):
            log.seek(0)
            if "Listening for connections on address" in log.read():
                return endpoint
            if process.poll() is not None:
                break
            time.sleep(0.05)
        log.seek(0)
        self.fail("the plugin did not start with %s:\n%s" % (args, log.read()))

    def test_checks_know_the_plugins_flags(self):
        run = subprocess.run([self.plugin, "-h"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        flags = set(re.findall(r"^  -([\w-]+)", run.stdout + run.stderr, re.M))
        self.assertEqual(flags, manifest_checks.PLUGIN_FLAGS)

    def test_workloads_start_the_plugin(self):
        sources = [("manifests", manifests()),
                   ("chart", list(yaml.safe_load_all(rendered()))),
                   ("chart, custom values", list(yaml.safe_load_all(rendered([CUSTOM_VALUES]))))]
        for source, docs in sources:
            for kind, name in (("Deployment", "s3-csi-controller"), ("DaemonSet", "s3-csi-node")):
                with self.subTest(source=source, workload=name), tempfile.TemporaryDirectory() as tmp:
                    endpoint = self.start(container(docs, kind, name, "s3-csi-plugin"), tmp)
                    self.call(endpoint, "Identity.Probe")
                    self.assertIn("io.kelvra.s3.csi", self.call(endpoint, "Identity.GetPluginInfo"))
                    self.assertEqual(json.loads(self.call(endpoint, "Node.NodeGetInfo")),
                                     {"node_id": "node-7"})
                    if kind == "DaemonSet":
                        self.assertIn("s3csi_build_info", self.scrape(os.path.join(tmp, "metrics.sock")))

    def scrape(self, path):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(path)
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        return answer.decode()


if __name__ == "__main__":
    unittest.main()
