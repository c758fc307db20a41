"""Checks Kubernetes manifests of the plugin for what a cluster would reject
or, worse, accept and then misuse without a word: a sidecar that talks to a
socket nobody listens on, a registration path the kubelet cannot reach, a
staging path that differs between the host and the plugin, a storage class
whose secrets do not exist or cannot be read, a parameter nobody reads.

check(docs) takes the parsed YAML documents of one installation (all
manifests together) and returns a list of problems, each one line naming
the object; an empty list means the installation is sound.

Run as a program: manifest_checks.py [--external-secret NAMESPACE/NAME]...
FILE_OR_DIR... (exit status 1 when a problem is found).
"""

import argparse
import os
import posixpath
import re
import sys

import yaml

DRIVER = "io.kelvra.s3.csi"
PLUGIN_EXECUTABLE = "/usr/bin/s3-csi-plugin"
# The plugin's own flags and those of its levelled logger; any other flag
# makes the plugin exit with status 2 at start.
PLUGIN_FLAGS = {
    "endpoint", "nodeid", "metrics-address", "quillfs-cache-dir", "quillfs-cache-size",
    "inline-staging-dir",
    "logtostderr", "alsologtostderr", "stderrthreshold",
    "v", "vmodule", "log_backtrace_at", "log_dir", "log_link", "logbuflevel",
}
PLUGIN_DEFAULT_ENDPOINT = "unix://tmp/csi.sock"
# Flags of the plugin and the sidecars that take no separate value.
BOOLEAN_FLAGS = {"logtostderr", "alsologtostderr", "leader-election"}
# Sidecar images by the last element of their repository, with the major
# versions these manifests are written for.
SIDECARS = {
    "csi-provisioner": "v5",
    "csi-node-driver-registrar": "v2",
    "livenessprobe": "v2",
}
LIVENESSPROBE_DEFAULT_PORT = 9808
LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "::1", "[::1]"}
# hostPath types that keep a pod pending on a node that lacks the path; a
# hostPath of type DirectoryOrCreate or without a type is created there
# instead (also by containerd for an untyped path).
HOST_PATH_CHECKED_TYPES = {"File", "Socket", "CharDevice", "BlockDevice"}
POD_SECURITY_ENFORCE = "pod-security.kubernetes.io/enforce"
REGISTRATION_DIR = "/registration"
# Where the plugin copies quillfs for the host's systemd.
PLUGIN_DIR_MOUNT = "/csi"
# Storage-class parameters the plugin reads; the rest would be copied into
# every volume context and read by nobody.
PARAMETERS = {"bucket", "mounter", "options"}
MOUNTERS = {"quillfs", "s3fs", "rclone"}
SECRET_KEYS_REQUIRED = ("accessKeyID", "secretAccessKey", "endpoint")
SECRET_REFS = ("provisioner", "node-stage")
SYSTEM_BUS = "/run/dbus/system_bus_socket"
SYSTEMD_PRIVATE_SOCKET = "/run/systemd/private"
WORKLOAD_KINDS = {"Deployment", "DaemonSet", "StatefulSet"}
# The platforms the plugin's image is built for (the Dockerfile): Linux on
# these architectures, as the nodes' labels name them.
NODE_OS_LABEL = "kubernetes.io/os"
NODE_ARCH_LABEL = "kubernetes.io/arch"
IMAGE_OS = "linux"
IMAGE_ARCHITECTURES = {"amd64", "arm64"}
CLUSTER_KINDS = {
    "Namespace", "CSIDriver", "StorageClass", "ClusterRole",
    "ClusterRoleBinding", "PersistentVolume",
}
# What the external provisioner does with the API: (group, resource, verbs).
PROVISIONER_CLUSTER_RULES = [
    ("", "persistentvolumes", {"get", "list", "watch", "create", "delete"}),
    ("", "persistentvolumeclaims", {"get", "list", "watch", "update"}),
    ("", "events", {"create", "patch"}),
    ("", "nodes", {"get", "list", "watch"}),
    ("storage.k8s.io", "storageclasses", {"get", "list", "watch"}),
    ("storage.k8s.io", "csinodes", {"get", "list", "watch"}),
]
PROVISIONER_LEASE_VERBS = {"get", "create", "update"}
BUCKET_NAME = re.compile(r"^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$")
ENV_REFERENCE = re.compile(r"\$\(([A-Za-z_][A-Za-z0-9_.-]*)\)")


def load_documents(paths):
    """Parses every YAML file named, or found in the directories named
    (kustomization files excepted), into one list of documents."""
    docs = []
    for path in paths:
        if os.path.isdir(path):
            files = sorted(
                os.path.join(d, f) for d, _, names in os.walk(path)
                for f in names if f.endswith((".yaml", ".yml"))
                and f != "kustomization.yaml")
        else:
            files = [path]
        for name in files:
            with open(name, encoding="utf-8") as f:
                docs.extend(d for d in yaml.safe_load_all(f) if d)
    return docs


def name_of(doc):
    meta = doc.get("metadata") or {}
    if meta.get("namespace"):
        return "%s %s/%s" % (doc.get("kind"), meta["namespace"], meta.get("name"))
    return "%s %s" % (doc.get("kind"), meta.get("name"))


class Installation:
    """The documents of one installation, indexed by kind and name."""

    def __init__(self, docs):
        self.docs = docs
        self.by_kind = {}
        for doc in docs:
            self.by_kind.setdefault(doc.get("kind"), []).append(doc)

    def all(self, kind):
        return self.by_kind.get(kind, [])

    def find(self, kind, name, namespace=None):
        for doc in self.all(kind):
            meta = doc.get("metadata") or {}
            if meta.get("name") == name and (
                    namespace is None or meta.get("namespace") == namespace):
                return doc
        return None

    def rules_of(self, account, namespace):
        """The RBAC rules granted to a service account, as
        (namespace or None for cluster-wide, rule) pairs."""
        granted = []
        for kind in ("ClusterRoleBinding", "RoleBinding"):
            for binding in self.all(kind):
                bns = binding["metadata"].get("namespace")
                if not any(s.get("kind") == "ServiceAccount"
                           and s.get("name") == account
                           and s.get("namespace", bns) == namespace
                           for s in binding.get("subjects") or []):
                    continue
                ref = binding.get("roleRef") or {}
                if ref.get("kind") == "ClusterRole":
                    role = self.find("ClusterRole", ref.get("name"))
                else:
                    role = self.find("Role", ref.get("name"), bns)
                scope = None if kind == "ClusterRoleBinding" else bns
                for rule in (role or {}).get("rules") or []:
                    granted.append((scope, rule))
        return granted

    def allows(self, account, namespace, group, resource, verbs, where=None):
        """Whether the account may use all verbs on the resource in the
        namespace `where` (None: cluster-wide)."""
        missing = set(verbs)
        for scope, rule in self.rules_of(account, namespace):
            if scope is not None and scope != where:
                continue
            if (group in rule.get("apiGroups", []) or "*" in rule.get("apiGroups", [])) and (
                    resource in rule.get("resources", []) or "*" in rule.get("resources", [])):
                rv = set(rule.get("verbs", []))
                missing -= set(verbs) if "*" in rv else rv
        return not missing


def parse_flags(args):
    """Go-style flags: -name=value, --name=value, or name and value as two
    arguments; a boolean flag alone is true and never takes the next
    argument. Parsing stops at the first argument that is not a flag.
    Returns {name: value} and the arguments after the flags."""
    flags, rest = {}, []
    i = 0
    while i < len(args):
        arg = str(args[i])
        if not arg.startswith("-") or arg in ("-", "--"):
            rest.extend(str(a) for a in args[i + (arg == "--"):])
            break
        body = arg.lstrip("-")
        if "=" in body:
            key, value = body.split("=", 1)
        elif body not in BOOLEAN_FLAGS and i + 1 < len(args):
            key, value = body, str(args[i + 1])
            i += 1
        else:
            key, value = body, "true"
        flags[key] = value
        i += 1
    return flags, rest


def expand(text, env):
    """Kubernetes' $(VAR) expansion in command and args."""
    return ENV_REFERENCE.sub(lambda m: env.get(m.group(1), m.group(0)), text)


def expression_values(term, key):
    """The values of node label `key` that one node selector term admits
    (its In expressions on the key), or None when it admits any."""
    admitted = None
    for e in term.get("matchExpressions") or []:
        if e.get("key") == key and e.get("operator") == "In":
            values = {str(v) for v in e.get("values") or []}
            admitted = values if admitted is None else admitted & values
    return admitted


def admitted_label_values(pod, key):
    """The values of node label `key` that the pod's nodeSelector and
    required node affinity leave to the scheduler, or None when they admit
    any value."""
    admitted = None
    selector = pod.get("nodeSelector") or {}
    if key in selector:
        admitted = {str(selector[key])}
    required = ((pod.get("affinity") or {}).get("nodeAffinity") or {}).get(
        "requiredDuringSchedulingIgnoredDuringExecution") or {}
    terms = required.get("nodeSelectorTerms") or []
    # The terms are alternatives: a node that matches any one of them will do.
    per_term = [expression_values(t, key) for t in terms]
    if per_term and None not in per_term:
        union = set().union(*per_term)
        admitted = union if admitted is None else admitted & union
    return admitted


def image_basename(image):
    ref = image.split("@")[0]
    last = ref.rsplit("/", 1)[-1]
    return last.split(":")[0]


def image_tag(image):
    if "@" in image:
        return image.split("@", 1)[1]
    last = image.rsplit("/", 1)[-1]
    return last.split(":", 1)[1] if ":" in last else ""


def socket_path_of_endpoint(endpoint):
    """The file the plugin listens on for an endpoint, or None when the
    endpoint is no unix socket."""
    scheme, sep, address = endpoint.partition("://")
    if scheme != "unix" or not sep or not address:
        return None
    # unix:///csi/csi.sock listens on //csi/csi.sock, the file /csi/csi.sock.
    return "/" + posixpath.normpath("/" + address).lstrip("/")


class Container:
    def __init__(self, spec):
        self.spec = spec
        self.name = spec.get("name")
        self.image = str(spec.get("image") or "")
        self.env = {e["name"]: e.get("value", "") for e in spec.get("env") or []
                    if "name" in e}
        self.env_sources = {e["name"]: e.get("valueFrom") for e in spec.get("env") or []
                            if "name" in e}
        args = [str(a) for a in spec.get("args") or []]
        self.command = [str(a) for a in spec.get("command") or []]
        self.args = [expand(a, self.env) for a in args]
        self.raw_args = args
        self.flags, self.positional = parse_flags(self.args)
        self.mounts = spec.get("volumeMounts") or []

    def mount_at(self, path):
        """The volume mount whose mountPath holds `path`, the deepest one."""
        best = None
        for m in self.mounts:
            mp = posixpath.normpath(m.get("mountPath", ""))
            if path == mp or path.startswith(mp.rstrip("/") + "/"):
                if best is None or len(mp) > len(posixpath.normpath(best["mountPath"])):
                    best = m
        return best

    def location(self, path):
        """Where `path` lies: (volume name, path inside the volume)."""
        m = self.mount_at(path)
        if m is None:
            return None
        inner = posixpath.relpath(path, posixpath.normpath(m["mountPath"]))
        return (m.get("name"), posixpath.normpath(posixpath.join(m.get("subPath", ""), inner)))


class Checker:
    def __init__(self, docs, external_secrets=()):
        self.inst = Installation(docs)
        self.external_secrets = set(external_secrets)
        self.problems = []

    def problem(self, where, text):
        self.problems.append("%s: %s" % (where, text))

    def run(self):
        for doc in self.inst.docs:
            self.check_object(doc)
        drivers = [d for d in self.inst.all("CSIDriver")]
        if not drivers:
            self.problem("installation", "no CSIDriver object for %s" % DRIVER)
        for d in drivers:
            self.check_csidriver(d)
        for w in self.workloads():
            self.check_workload(w)
        roles = {self.role_of(w) for w in self.workloads()}
        for needed in ("controller", "node"):
            if needed not in roles:
                self.problem("installation", "no %s workload" % needed)
        for ns in self.inst.all("Namespace"):
            self.check_namespace(ns)
        for b in self.inst.all("ClusterRoleBinding") + self.inst.all("RoleBinding"):
            self.check_binding(b)
        for sc in self.inst.all("StorageClass"):
            self.check_storage_class(sc)
        for pvc in self.inst.all("PersistentVolumeClaim"):
            self.check_claim(pvc)
        for pod in self.inst.all("Pod"):
            self.check_pod(pod)
        return self.problems

    def workloads(self):
        return [d for d in self.inst.docs if d.get("kind") in WORKLOAD_KINDS]

    def check_object(self, doc):
        where = name_of(doc)
        if not doc.get("apiVersion") or not doc.get("kind"):
            self.problem(where, "apiVersion and kind are required")
        meta = doc.get("metadata") or {}
        if not meta.get("name"):
            self.problem(where, "metadata.name is required")
        if doc.get("kind") not in CLUSTER_KINDS and not meta.get("namespace"):
            self.problem(where, "no namespace: it would land in whatever namespace "
                         "kubectl happens to use")

    def check_csidriver(self, d):
        where = name_of(d)
        spec = d.get("spec") or {}
        if d["metadata"].get("name") != DRIVER:
            self.problem(where, "the driver is named %s" % DRIVER)
        if spec.get("attachRequired") is not False:
            self.problem(where, "attachRequired must be false: no attacher runs, "
                         "pods would wait for an attachment forever")
        modes = spec.get("volumeLifecycleModes")
        if modes not in (["Persistent"], ["Persistent", "Ephemeral"]):
            self.problem(where, "volumeLifecycleModes must be [Persistent] or "
                         "[Persistent, Ephemeral]")
        # Without pod information the kubelet does not mark inline volumes,
        # and the plugin would take them for persistent ones.
        ephemeral = "Ephemeral" in (modes or [])
        if spec.get("podInfoOnMount") is not ephemeral:
            self.problem(where, "podInfoOnMount must be %s when volumeLifecycleModes is %s" % (
                str(ephemeral).lower(), modes))

    @staticmethod
    def containers(w):
        pod = ((w.get("spec") or {}).get("template") or {}).get("spec") or {}
        return [Container(c) for c in pod.get("containers") or []]

    def role_of(self, w):
        kinds = {image_basename(c.image) for c in self.containers(w)}
        if "csi-provisioner" in kinds:
            return "controller"
        if "csi-node-driver-registrar" in kinds or w.get("kind") == "DaemonSet":
            return "node"
        return "unknown"

    def check_workload(self, w):
        where = name_of(w)
        spec = w.get("spec") or {}
        template = spec.get("template") or {}
        pod = template.get("spec") or {}
        namespace = w["metadata"].get("namespace")
        labels = (template.get("metadata") or {}).get("labels") or {}
        selector = (spec.get("selector") or {}).get("matchLabels") or {}
        if not selector or any(labels.get(k) != v for k, v in selector.items()):
            self.problem(where, "selector does not match the pod template's labels")
        volumes = {v.get("name"): v for v in pod.get("volumes") or []}
        if len(volumes) != len(pod.get("volumes") or []):
            self.problem(where, "two volumes share a name")
        self.check_platform(where, pod)
        containers = self.containers(w)
        if len({c.name for c in containers}) != len(containers):
            self.problem(where, "two containers share a name")
        account = pod.get("serviceAccountName")
        if account and self.inst.all("ServiceAccount") and not self.inst.find(
                "ServiceAccount", account, namespace):
            self.problem(where, "service account %s does not exist" % account)
        for c in containers:
            self.check_container(where, c, volumes)
        plugins = [c for c in containers if image_basename(c.image) not in SIDECARS]
        if len(plugins) != 1:
            self.problem(where, "expected exactly one plugin container, found %d" % len(plugins))
            return
        plugin = plugins[0]
        socket = self.check_plugin(where, plugin)
        sidecars = [c for c in containers if c is not plugin]
        for c in sidecars:
            self.check_sidecar_socket(where, c, plugin, socket)
        role = self.role_of(w)
        if role == "controller":
            self.check_controller(where, w, containers, account, namespace)
        elif role == "node":
            self.check_node(where, pod, containers, plugin, volumes, socket)
            self.check_metrics(where, plugin, labels, namespace)
        else:
            self.problem(where, "neither a controller (csi-provisioner) nor a node "
                         "(node-driver-registrar) workload")

    def check_platform(self, where, pod):
        """The pods go only to nodes that can run the image: Linux nodes
        of the architectures it holds."""
        for key, wanted, fault in (
                (NODE_OS_LABEL, {IMAGE_OS}, "the image holds Linux executables only"),
                (NODE_ARCH_LABEL, IMAGE_ARCHITECTURES, "the image holds executables for %s only"
                 % ", ".join(sorted(IMAGE_ARCHITECTURES)))):
            admitted = admitted_label_values(pod, key)
            if admitted is None:
                self.problem(where, "no %s selector: pods would be scheduled onto nodes where "
                             "they cannot start (%s)" % (key, fault))
            elif not admitted:
                self.problem(where, "%s selects no node: the pods would never be scheduled" % key)
            elif admitted - wanted:
                self.problem(where, "%s admits %s: %s" % (
                    key, ", ".join(sorted(admitted - wanted)), fault))

    def check_container(self, where, c, volumes):
        at = "%s: container %s" % (where, c.name)
        if not c.image:
            self.problem(at, "no image")
        elif not image_tag(c.image) or image_tag(c.image) == "latest":
            self.problem(at, "image %s has no fixed tag" % c.image)
        for raw in c.raw_args + c.command:
            for var in ENV_REFERENCE.findall(raw):
                if var not in c.env and var not in c.env_sources:
                    self.problem(at, "$(%s) is not defined in env and would be passed "
                                 "literally" % var)
        for m in c.mounts:
            if m.get("name") not in volumes:
                self.problem(at, "mounts undefined volume %s" % m.get("name"))
        base = image_basename(c.image)
        if base in SIDECARS:
            major = SIDECARS[base]
            if not image_tag(c.image).startswith(major + "."):
                self.problem(at, "%s must be a %s release, not %s" % (base, major, c.image))

    def check_plugin(self, where, plugin):
        """Checks the plugin's command line; answers its socket path."""
        at = "%s: container %s" % (where, plugin.name)
        if plugin.command and plugin.command[0] != PLUGIN_EXECUTABLE:
            self.problem(at, "command %s is not the plugin (%s)" % (
                plugin.command[0], PLUGIN_EXECUTABLE))
        for flag in plugin.flags:
            if flag not in PLUGIN_FLAGS:
                self.problem(at, "unknown plugin flag -%s: the plugin would exit at start" % flag)
        if plugin.positional:
            self.problem(at, "arguments after a non-flag are ignored: %s" % plugin.positional)
        verbosity = plugin.flags.get("v", "0")
        if not re.fullmatch(r"-?\d+", verbosity):
            self.problem(at, "--v=%s is not a number" % verbosity)
        endpoint = plugin.flags.get("endpoint", PLUGIN_DEFAULT_ENDPOINT)
        socket = socket_path_of_endpoint(endpoint)
        if socket is None:
            self.problem(at, "endpoint %s is not a unix socket the sidecars can share" % endpoint)
            return None
        if plugin.mount_at(posixpath.dirname(socket)) is None:
            self.problem(at, "socket %s is not on a shared volume" % socket)
            return None
        return socket

    def check_sidecar_socket(self, where, c, plugin, socket):
        at = "%s: container %s" % (where, c.name)
        address = c.flags.get("csi-address")
        if not address:
            self.problem(at, "no --csi-address")
            return
        if socket is None:
            return
        mine = c.location(posixpath.normpath(address))
        theirs = plugin.location(socket)
        if mine is None:
            self.problem(at, "--csi-address %s is on no volume of this container" % address)
        elif mine != theirs:
            self.problem(at, "--csi-address %s is not the plugin's socket %s (volume %s, "
                         "path %s in it; the plugin's is volume %s, path %s)" % (
                             address, socket, mine[0], mine[1], theirs[0], theirs[1]))

    def check_metrics(self, where, plugin, labels, namespace):
        """The plugin's --metrics-address is the port it declares as
        "metrics", which a Service of its namespace offers."""
        at = "%s: container %s" % (where, plugin.name)
        address = plugin.flags.get("metrics-address")
        if address is None:
            return
        port = address.rpartition(":")[2]
        declared = [p for p in plugin.spec.get("ports") or [] if p.get("name") == "metrics"]
        if not declared or str(declared[0].get("containerPort")) != port:
            self.problem(at, "--metrics-address port %s is not declared as the port "
                         "\"metrics\"" % port)
            return
        if address.startswith("127.") or address.startswith("[127.") or "localhost" in address:
            self.problem(at, "--metrics-address %s is the node's loopback: Prometheus cannot "
                         "reach it" % address)
        if not any(self.service_offers(s, namespace, labels, declared[0])
                   for s in self.inst.all("Service")):
            self.problem(at, "no Service offers the metrics port to Prometheus")

    @staticmethod
    def service_offers(service, namespace, labels, port):
        if service["metadata"].get("namespace") != namespace:
            return False
        spec = service.get("spec") or {}
        selector = spec.get("selector") or {}
        if not selector or any(labels.get(k) != v for k, v in selector.items()):
            return False
        return any(p.get("targetPort") in (port.get("name"), port.get("containerPort"))
                   for p in spec.get("ports") or [])

    def check_controller(self, where, w, containers, account, namespace):
        pod_context = w["spec"]["template"]["spec"].get("securityContext") or {}
        probes = [c for c in containers if image_basename(c.image) == "livenessprobe"]
        plugin = [c for c in containers if image_basename(c.image) not in SIDECARS][0]
        if not probes:
            self.problem(where, "no livenessprobe sidecar: a plugin that stopped answering "
                         "would never be restarted")
        for p in probes:
            self.check_probe_port(where, p, plugin, False)
        for c in containers:
            self.check_unprivileged("%s: container %s" % (where, c.name), pod_context,
                                    c.spec.get("securityContext") or {})
        provisioner = [c for c in containers if image_basename(c.image) == "csi-provisioner"][0]
        at = "%s: container %s" % (where, provisioner.name)
        if provisioner.flags.get("leader-election", "false") != "true":
            self.problem(at, "--leader-election is off: two provisioners could act "
                         "on the same claim during a rollout")
        if not account:
            self.problem(where, "no serviceAccountName for the provisioner")
            return
        for group, resource, verbs in PROVISIONER_CLUSTER_RULES:
            if not self.inst.allows(account, namespace, group, resource, verbs):
                self.problem(where, "service account %s may not %s %s" % (
                    account, "/".join(sorted(verbs)), resource))
        if not self.inst.allows(account, namespace, "coordination.k8s.io", "leases",
                                PROVISIONER_LEASE_VERBS, namespace):
            self.problem(where, "service account %s may not use leases in %s "
                         "(leader election)" % (account, namespace))

    def check_unprivileged(self, at, pod_context, context):
        """A container that needs no privilege runs as a user other than
        root, on a read-only root file system, with no capabilities."""
        def setting(key):
            return context.get(key, pod_context.get(key))
        if context.get("privileged"):
            self.problem(at, "is privileged but needs no privilege")
        if not setting("runAsNonRoot") or setting("runAsUser") in (None, 0):
            self.problem(at, "runs as root: set runAsNonRoot and a runAsUser other than 0")
        if context.get("readOnlyRootFilesystem") is not True:
            self.problem(at, "root file system is writable: set readOnlyRootFilesystem")
        if context.get("allowPrivilegeEscalation") is not False:
            self.problem(at, "may gain privileges: set allowPrivilegeEscalation false")
        if "ALL" not in ((context.get("capabilities") or {}).get("drop") or []):
            self.problem(at, "keeps the default capabilities: drop ALL")

    def check_node(self, where, pod, containers, plugin, volumes, socket):
        at = "%s: container %s" % (where, plugin.name)
        registrars = [c for c in containers if image_basename(c.image) == "csi-node-driver-registrar"]
        probes = [c for c in containers if image_basename(c.image) == "livenessprobe"]
        if not registrars:
            self.problem(where, "no node-driver-registrar: the kubelet never learns of the driver")
        if not probes:
            self.problem(where, "no livenessprobe sidecar")
        if not (plugin.spec.get("securityContext") or {}).get("privileged"):
            self.problem(at, "the node plugin must be privileged (it mounts)")

        def host_path(mount):
            volume = volumes.get(mount.get("name")) if mount else None
            return ((volume or {}).get("hostPath") or {}).get("path")

        # The plugin directory: where the socket lives, what /csi is, what
        # PLUGIN_DIR names.
        plugin_dir_mount = plugin.mount_at(PLUGIN_DIR_MOUNT)
        plugin_dir = host_path(plugin_dir_mount)
        if plugin_dir_mount is None or posixpath.normpath(
                plugin_dir_mount["mountPath"]) != PLUGIN_DIR_MOUNT or plugin_dir is None:
            self.problem(at, "no host directory mounted at %s (quillfs is copied there for "
                         "the host's systemd)" % PLUGIN_DIR_MOUNT)
        elif plugin.env.get("PLUGIN_DIR") != plugin_dir:
            self.problem(at, "PLUGIN_DIR %r is not the host path %s mounted at %s" % (
                plugin.env.get("PLUGIN_DIR"), plugin_dir, PLUGIN_DIR_MOUNT))
        if not plugin_dir or not plugin_dir.endswith("/plugins/" + DRIVER):
            self.problem(at, "the plugin directory %s is not KUBELET_DIR/plugins/%s" % (
                plugin_dir, DRIVER))
            return
        kubelet_dir = plugin_dir[:-len("/plugins/" + DRIVER)]

        kubelet_mount = plugin.mount_at(kubelet_dir + "/pods")
        if kubelet_mount is None or host_path(kubelet_mount) is None:
            self.problem(at, "the kubelet directory %s is not mounted" % kubelet_dir)
        else:
            if posixpath.normpath(host_path(kubelet_mount)) != posixpath.normpath(
                    kubelet_mount["mountPath"]):
                self.problem(at, "the kubelet directory is mounted at %s, not at its host path "
                             "%s: staging paths would differ between host and plugin" % (
                                 kubelet_mount["mountPath"], host_path(kubelet_mount)))
            if kubelet_mount.get("mountPropagation") != "Bidirectional":
                self.problem(at, "the kubelet directory needs mountPropagation Bidirectional, "
                             "or pods never see the volumes")

        self.check_host_paths(where, volumes, kubelet_dir)
        # quillfs runs on the host and in the plugin with the same node
        # cache: its directory must have one path in both.
        cache_dir = parse_flags(plugin.raw_args)[0].get("quillfs-cache-dir", "")
        if cache_dir:
            cache_mount = plugin.mount_at(posixpath.normpath(cache_dir))
            cache_host = host_path(cache_mount)
            if cache_host is None or posixpath.normpath(posixpath.join(cache_host, posixpath.relpath(
                    cache_dir, cache_mount["mountPath"]))) != posixpath.normpath(cache_dir):
                self.problem(at, "--quillfs-cache-dir %s is not the same directory on the host "
                             "and in the plugin" % cache_dir)
        # Inline volumes are staged there and bound into pods: it must lie
        # in the kubelet directory, which the host shares both ways.
        inline_dir = parse_flags(plugin.raw_args)[0].get("inline-staging-dir", "")
        if inline_dir and not posixpath.normpath(inline_dir).startswith(kubelet_dir + "/"):
            self.problem(at, "--inline-staging-dir %s is not in the kubelet directory %s: pods "
                         "would not see their inline volumes" % (inline_dir, kubelet_dir))
        # systemd's private socket refuses peers outside the host's process
        # namespace.
        sockets = [SYSTEM_BUS] + ([SYSTEMD_PRIVATE_SOCKET] if pod.get("hostPID") else [])
        if not any(self.reaches(plugin, volumes, s) for s in sockets):
            self.problem(at, "neither the host's system bus nor (with hostPID) systemd's private "
                         "socket is mounted: systemd mode would always fall back to direct mode")

        # The node id must differ per node: a variable filled from the
        # node's name, never a literal.
        raw_node_id = parse_flags(plugin.raw_args)[0].get("nodeid", "")
        reference = ENV_REFERENCE.fullmatch(raw_node_id)
        source = plugin.env_sources.get(reference.group(1)) if reference else None
        if ((source or {}).get("fieldRef") or {}).get("fieldPath") != "spec.nodeName":
            self.problem(at, "--nodeid must come from spec.nodeName")

        if socket is not None:
            socket_mount = plugin.mount_at(posixpath.dirname(socket))
            socket_host = host_path(socket_mount)
            expected = "%s/plugins/%s/%s" % (kubelet_dir, DRIVER, posixpath.basename(socket))
            if socket_host is None:
                self.problem(at, "socket %s is not in a host directory the kubelet can reach"
                             % socket)
            elif posixpath.join(socket_host, posixpath.relpath(
                    socket, socket_mount["mountPath"])) != expected:
                self.problem(at, "socket %s is not the host's %s" % (socket, expected))
            for r in registrars:
                self.check_registrar(where, r, volumes, kubelet_dir, expected)
        # Started, ready and alive once the plugin's socket answers: a
        # rolling update moves on only when the node's plugin is ready.
        for p in probes:
            self.check_probe_port(where, p, plugin, pod.get("hostNetwork"),
                                  ("startupProbe", "readinessProbe", "livenessProbe"))
        for r in registrars:
            self.check_registrar_health(where, r, pod.get("hostNetwork"))

    def check_host_paths(self, where, volumes, kubelet_dir):
        """The node pod must start on every node, and change nothing on a
        node that lacks a path it mounts: a privileged container sees the
        host's devices anyway, and the kubelet directory is the kubelet's."""
        for name, volume in volumes.items():
            host = (volume or {}).get("hostPath")
            if not host:
                continue
            path = posixpath.normpath(host.get("path", ""))
            kind = host.get("type", "")
            inside_kubelet = path == kubelet_dir or path.startswith(kubelet_dir + "/")
            if kind in HOST_PATH_CHECKED_TYPES:
                self.problem(where, "volume %s: hostPath %s of type %s keeps the pod pending on "
                             "nodes without it" % (name, path, kind))
            elif kind in ("", "DirectoryOrCreate", "FileOrCreate") and not inside_kubelet:
                self.problem(where, "volume %s: hostPath %s (type %s) is created on nodes "
                             "without it" % (name, path, kind or "unset"))

    def reaches(self, container, volumes, host_socket):
        for m in container.mounts:
            hp = ((volumes.get(m.get("name")) or {}).get("hostPath") or {}).get("path")
            if not hp:
                continue
            hp = posixpath.normpath(hp).replace("/var/run/", "/run/", 1)
            inside = posixpath.normpath(m["mountPath"]).replace("/var/run/", "/run/", 1)
            if host_socket == hp or host_socket.startswith(hp + "/"):
                seen = posixpath.join(inside, posixpath.relpath(host_socket, hp))
                if seen == host_socket:
                    return True
        return False

    def check_registrar(self, where, r, volumes, kubelet_dir, expected):
        at = "%s: container %s" % (where, r.name)
        path = r.flags.get("kubelet-registration-path")
        if path != expected:
            self.problem(at, "--kubelet-registration-path %s is not %s" % (path, expected))
        m = r.mount_at(REGISTRATION_DIR)
        hp = ((volumes.get((m or {}).get("name")) or {}).get("hostPath") or {}).get("path")
        if m is None or posixpath.normpath(m["mountPath"]) != REGISTRATION_DIR or \
                hp != kubelet_dir + "/plugins_registry":
            self.problem(at, "%s/plugins_registry is not mounted at %s" % (
                kubelet_dir, REGISTRATION_DIR))

    def listener(self, where, c, default_port, host_network):
        """The (host, port) a sidecar's HTTP server listens on, from
        --http-endpoint or --health-port; None when it runs none. In the
        host's network it must listen on the node's loopback only."""
        at = "%s: container %s" % (where, c.name)
        endpoint = c.flags.get("http-endpoint")
        if endpoint is not None:
            host, _, port = endpoint.rpartition(":")
        elif default_port is not None or "health-port" in c.flags:
            host, port = "", c.flags.get("health-port", str(default_port))
        else:
            return None
        if not port.isdigit():
            self.problem(at, "%s is not a port" % port)
            return None
        if host_network and host not in LOOPBACK_HOSTS:
            self.problem(at, "listens on port %s of every interface of the node (hostNetwork): "
                         "use --http-endpoint=127.0.0.1:%s" % (port, port))
        return host, int(port)

    def check_http_probe(self, at, container, listener, kind="livenessProbe"):
        """The container's probe of `kind` asks the listener's /healthz."""
        probe = ((container.spec.get(kind) or {}).get("httpGet")) or {}
        target = probe.get("port")
        for declared in container.spec.get("ports") or []:
            if declared.get("name") == target:
                target = declared.get("containerPort")
        host, port = listener
        if not probe:
            self.problem(at, "no %s on /healthz of port %d" % (kind, port))
        elif target != port:
            self.problem(at, "%s port %s is not the port %d its sidecar "
                         "listens on" % (kind, probe.get("port"), port))
        elif probe.get("path") != "/healthz":
            self.problem(at, "%s path must be /healthz" % kind)
        elif host in LOOPBACK_HOSTS and probe.get("host") not in LOOPBACK_HOSTS:
            self.problem(at, "%s asks the pod's address, but its sidecar listens on "
                         "%s only: set httpGet.host" % (kind, host))

    def check_probe_port(self, where, p, plugin, host_network, kinds=("livenessProbe",)):
        listener = self.listener(where, p, LIVENESSPROBE_DEFAULT_PORT, host_network)
        if listener is not None:
            for kind in kinds:
                self.check_http_probe("%s: container %s" % (where, plugin.name), plugin,
                                      listener, kind)

    def check_registrar_health(self, where, r, host_network):
        at = "%s: container %s" % (where, r.name)
        listener = self.listener(where, r, None, host_network)
        if listener is None:
            self.problem(at, "no --http-endpoint: a lost registration would never be noticed")
        else:
            self.check_http_probe(at, r, listener)

    def check_namespace(self, ns):
        name = ns["metadata"].get("name")
        if not any(self.role_of(w) == "node" and w["metadata"].get("namespace") == name
                   for w in self.workloads()):
            return
        level = ((ns["metadata"].get("labels") or {}).get(POD_SECURITY_ENFORCE))
        if level != "privileged":
            self.problem(name_of(ns), "label %s is %r, not privileged: the node pods would be "
                         "refused" % (POD_SECURITY_ENFORCE, level))

    def check_binding(self, b):
        where = name_of(b)
        ref = b.get("roleRef") or {}
        kind = ref.get("kind")
        ns = b["metadata"].get("namespace") if kind == "Role" else None
        if not self.inst.find(kind, ref.get("name"), ns):
            self.problem(where, "%s %s does not exist" % (kind, ref.get("name")))
        for s in b.get("subjects") or []:
            if s.get("kind") == "ServiceAccount" and not self.inst.find(
                    "ServiceAccount", s.get("name"),
                    s.get("namespace", b["metadata"].get("namespace"))):
                self.problem(where, "subject service account %s/%s does not exist" % (
                    s.get("namespace"), s.get("name")))

    def check_storage_class(self, sc):
        where = name_of(sc)
        if sc.get("provisioner") != DRIVER:
            self.problem(where, "provisioner %r is not %s: claims would stay pending" % (
                sc.get("provisioner"), DRIVER))
        params = sc.get("parameters") or {}
        for key, value in params.items():
            if not isinstance(value, str):
                self.problem(where, "parameter %s must be a string" % key)
            if key.startswith("csi.storage.k8s.io/"):
                continue
            if key not in PARAMETERS:
                self.problem(where, "parameter %r is read by nobody (known: %s)" % (
                    key, ", ".join(sorted(PARAMETERS))))
        mounter = params.get("mounter")
        if mounter is not None and mounter not in MOUNTERS:
            self.problem(where, "mounter %r is none of %s (it would silently mean quillfs)" % (
                mounter, ", ".join(sorted(MOUNTERS))))
        bucket = params.get("bucket")
        if bucket and (not BUCKET_NAME.match(bucket) or ".." in bucket):
            self.problem(where, "bucket %r is not a valid bucket name" % bucket)
        for ref in SECRET_REFS:
            name = params.get("csi.storage.k8s.io/%s-secret-name" % ref)
            namespace = params.get("csi.storage.k8s.io/%s-secret-namespace" % ref)
            if not name or not namespace:
                self.problem(where, "no %s secret (name and namespace)" % ref)
                continue
            self.check_secret_ref(where, ref, name, namespace)

    def check_secret_ref(self, where, ref, name, namespace):
        if "${" in name or "${" in namespace:
            return  # chosen per claim by the provisioner
        if (namespace, name) not in self.external_secrets:
            secret = self.inst.find("Secret", name, namespace)
            if secret is None:
                self.problem(where, "%s secret %s/%s does not exist" % (ref, namespace, name))
            else:
                keys = set((secret.get("stringData") or {})) | set((secret.get("data") or {}))
                for key in SECRET_KEYS_REQUIRED:
                    if key not in keys:
                        self.problem(where, "%s secret %s/%s has no key %s" % (
                            ref, namespace, name, key))
        if ref == "provisioner":
            for w in self.workloads():
                if self.role_of(w) != "controller":
                    continue
                pod = w["spec"]["template"]["spec"]
                account = pod.get("serviceAccountName")
                if not self.inst.allows(account, w["metadata"].get("namespace"), "",
                                        "secrets", {"get"}, namespace):
                    self.problem(where, "the provisioner (%s) may not read secrets in %s" % (
                        account, namespace))

    def check_claim(self, pvc):
        where = name_of(pvc)
        sc = (pvc.get("spec") or {}).get("storageClassName")
        if sc and not self.inst.find("StorageClass", sc):
            self.problem(where, "storage class %s does not exist" % sc)

    def check_pod(self, pod):
        where = name_of(pod)
        ns = pod["metadata"].get("namespace")
        for v in (pod.get("spec") or {}).get("volumes") or []:
            claim = (v.get("persistentVolumeClaim") or {}).get("claimName")
            if claim and not self.inst.find("PersistentVolumeClaim", claim, ns):
                self.problem(where, "claim %s does not exist in %s" % (claim, ns))


def check(docs, external_secrets=()):
    """Problems of one installation; external_secrets lists (namespace, name)
    of secrets made outside these documents."""
    return Checker(docs, external_secrets).run()


def main(argv):
    parser = argparse.ArgumentParser(description="Check the plugin's Kubernetes manifests.")
    parser.add_argument("paths", nargs="+", metavar="FILE_OR_DIR")
    parser.add_argument("--external-secret", action="append", default=[], metavar="NAMESPACE/NAME",
                        help="a Secret made outside these manifests (repeatable)")
    args = parser.parse_args(argv[1:])
    external = [tuple(s.split("/", 1)) for s in args.external_secret if "/" in s]
    problems = check(load_documents(args.paths), external)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
