"""Renders a Helm chart the way `helm template` does, for the small part of
the template language our chart uses, so that tests can check the chart's
output on machines without Helm. Written by hand: no Helm binary or Go
template engine is packaged for Debian.

Supported: text with {{ }} actions and the trim markers "{{- " and " -}}";
comments {{/* */}}; `if` / `else` / `end` and `range` / `else` / `end`;
pipelines of commands separated by "|", where a command is an operand
(.a.b relative to dot, $.a.b from the root, "string", a number, true or
false) or one of the functions toYaml, indent, nindent, quote, required.
Truth, printing and the functions follow Go templates and Helm.

Stricter than Helm on purpose: a missing key is an error (Helm prints
nothing), so a misspelt value in a template fails the tests instead of
rendering an empty field.

Run as a program: render_chart.py CHART_DIR [-f VALUES]... [--namespace NS]
[--name RELEASE] prints the rendered manifests.
"""

import argparse
import os
import re
import sys

import yaml


class TemplateError(Exception):
    pass


ACTION = re.compile(r"\{\{(- )?(.*?)( -)?\}\}", re.S)
TOKEN = re.compile(r'\s*("(?:[^"\\]|\\.)*"|\||[^\s|"]+)')


def parse(text, name):
    """Parses a template into a tree: a list of nodes, each ("text", s),
    ("action", pipeline), ("if", pipeline, then, else) or
    ("range", pipeline, body, else)."""
    pieces = []  # ["text", s] or ["action", source, trims the text after]
    pos = 0
    for m in ACTION.finditer(text):
        before = text[pos:m.start()]
        if m.group(1):
            before = before.rstrip(" \t\r\n")
        pieces.append(["text", before])
        pieces.append(["action", m.group(2).strip(), bool(m.group(3))])
        pos = m.end()
    pieces.append(["text", text[pos:]])
    # A trailing trim marker trims the text after the action.
    for i, piece in enumerate(pieces):
        if piece[0] == "action" and piece[2] and i + 1 < len(pieces):
            pieces[i + 1][1] = pieces[i + 1][1].lstrip(" \t\r\n")

    root = []
    stack = [(None, root)]  # (open node, list being filled)
    for piece in pieces:
        if piece[0] == "text":
            if piece[1]:
                stack[-1][1].append(("text", piece[1]))
            continue
        source = piece[1]
        if source.startswith("/*"):
            if not source.endswith("*/"):
                raise TemplateError("%s: unterminated comment" % name)
            continue
        word, _, rest = source.partition(" ")
        if word in ("if", "range"):
            node = [word, parse_pipeline(rest, name), [], []]
            stack[-1][1].append(node)
            stack.append((node, node[2]))
        elif word == "else":
            node = stack[-1][0]
            if node is None or rest.strip():
                raise TemplateError("%s: unexpected {{ %s }}" % (name, source))
            stack[-1] = (node, node[3])
        elif word == "end":
            if stack[-1][0] is None:
                raise TemplateError("%s: {{ end }} without an open block" % name)
            stack.pop()
        else:
            stack[-1][1].append(("action", parse_pipeline(source, name)))
    if len(stack) != 1:
        raise TemplateError("%s: {{ %s }} is never closed" % (name, stack[-1][0][0]))
    return root


def parse_pipeline(source, name):
    commands, current, pos = [], [], 0
    while pos < len(source):
        m = TOKEN.match(source, pos)
        if m is None:
            if source[pos:].strip():
                raise TemplateError("%s: cannot read {{ %s }}" % (name, source))
            break
        pos = m.end()
        if m.group(1) == "|":
            commands.append(current)
            current = []
        else:
            current.append(m.group(1))
    commands.append(current)
    if any(not c for c in commands):
        raise TemplateError("%s: empty command in {{ %s }}" % (name, source))
    return commands


def go_quote(text):
    """Go's %q: a double-quoted string with Go escapes (readable as YAML)."""
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\a\b\f\n\r\t\v":
            out.append("\\" + "abfnrtv"["\a\b\f\n\r\t\v".index(ch)])
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        elif not ch.isprintable():
            out.append("\\u%04x" % code if code <= 0xFFFF else "\\U%08x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def to_text(value):
    """How Go templates (and Helm's functions) print a value."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float, str)):
        return str(value)
    raise TemplateError("cannot print %r; use toYaml" % (value,))


def truthy(value):
    return value not in (None, False, 0, "") and not (
        isinstance(value, (list, dict)) and not value)


def indent(width, text):
    pad = " " * int(width)
    return pad + to_text(text).replace("\n", "\n" + pad)


def to_yaml(value):
    if value is None:
        return "null"
    return yaml.safe_dump(value, default_flow_style=False, sort_keys=True).rstrip("\n")


def required(message, value):
    if value is None or value == "":
        raise TemplateError(message)
    return value


FUNCTIONS = {
    "toYaml": to_yaml,
    "indent": indent,
    "nindent": lambda width, text: "\n" + indent(width, text),
    "quote": lambda *values: " ".join(go_quote(to_text(v)) for v in values),
    "required": required,
}


class Renderer:
    def __init__(self, root, name):
        self.root = root
        self.name = name

    def lookup(self, path, dot):
        value = self.root if path.startswith("$") else dot
        for key in path.lstrip("$").split(".")[1:] if path not in (".", "$") else []:
            if not isinstance(value, dict) or key not in value:
                raise TemplateError("%s: %s: no key %r" % (self.name, path, key))
            value = value[key]
        return value

    def operand(self, token, dot):
        if token.startswith('"'):
            return yaml.safe_load(token)  # a Go string literal reads as YAML
        if token.startswith((".", "$")):
            return self.lookup(token, dot)
        if token in ("true", "false"):
            return token == "true"
        if re.fullmatch(r"-?\d+", token):
            return int(token)
        raise TemplateError("%s: unknown function or value %r" % (self.name, token))

    def pipeline(self, commands, dot):
        value, piped = None, False
        for command in commands:
            head, args = command[0], [self.operand(t, dot) for t in command[1:]]
            if piped:
                args.append(value)
            if head in FUNCTIONS:
                value = FUNCTIONS[head](*args)
            elif args:
                raise TemplateError("%s: %s is not a function" % (self.name, head))
            else:
                value = self.operand(head, dot)
            piped = True
        return value

    def render(self, nodes, dot):
        out = []
        for node in nodes:
            kind = node[0]
            if kind == "text":
                out.append(node[1])
            elif kind == "action":
                out.append(to_text(self.pipeline(node[1], dot)))
            elif kind == "if":
                branch = node[2] if truthy(self.pipeline(node[1], dot)) else node[3]
                out.append(self.render(branch, dot))
            elif kind == "range":
                items = self.pipeline(node[1], dot)
                if isinstance(items, dict):
                    items = [items[k] for k in sorted(items)]
                if items is None:
                    items = []
                if not isinstance(items, list):
                    raise TemplateError("%s: range over %r" % (self.name, items))
                if not items:
                    out.append(self.render(node[3], dot))
                for item in items:
                    out.append(self.render(node[2], item))
        return "".join(out)


def render_template(text, context, name="template"):
    return Renderer(context, name).render(parse(text, name), context)


def merge(base, override):
    """Helm's merge of values files: maps merge key by key, the rest is
    replaced."""
    result = dict(base)
    for key, value in override.items():
        if isinstance(value, dict) and isinstance(result.get(key), dict):
            result[key] = merge(result[key], value)
        else:
            result[key] = value
    return result


def chart_context(chart_dir, value_files=(), namespace="default", release="s3-csi"):
    """What the templates see: .Values (values.yaml merged with the given
    files in order), .Release and .Chart."""
    with open(os.path.join(chart_dir, "Chart.yaml"), encoding="utf-8") as f:
        chart = yaml.safe_load(f)
    with open(os.path.join(chart_dir, "values.yaml"), encoding="utf-8") as f:
        values = yaml.safe_load(f) or {}
    for path in value_files:
        with open(path, encoding="utf-8") as f:
            values = merge(values, yaml.safe_load(f) or {})
    return {
        "Values": values,
        "Release": {"Name": release, "Namespace": namespace, "Service": "Helm"},
        "Chart": {k[0].upper() + k[1:]: v for k, v in chart.items()},
    }


def render_chart(chart_dir, value_files=(), namespace="default", release="s3-csi"):
    """The chart's manifests as one multi-document YAML text."""
    context = chart_context(chart_dir, value_files, namespace, release)
    chart = context["Chart"]
    templates = os.path.join(chart_dir, "templates")
    out = []
    for name in sorted(os.listdir(templates)):
        if name.startswith("_") or not name.endswith(".yaml"):
            continue
        with open(os.path.join(templates, name), encoding="utf-8") as f:
            text = render_template(f.read(), context, name)
        for doc in re.split(r"^---[ \t]*$\n?", text, flags=re.M):
            if doc.strip() and any(line.strip() and not line.lstrip().startswith("#")
                                   for line in doc.splitlines()):
                out.append("---\n# Source: %s/templates/%s\n%s" % (
                    chart["Name"], name, doc.strip("\n") + "\n"))
    return "".join(out)


def main(argv):
    parser = argparse.ArgumentParser(description="Render a Helm chart without Helm.")
    parser.add_argument("chart")
    parser.add_argument("-f", "--values", action="append", default=[])
    parser.add_argument("--namespace", default="default")
    parser.add_argument("--name", default="s3-csi")
    args = parser.parse_args(argv[1:])
    try:
        sys.stdout.write(render_chart(args.chart, args.values, args.namespace, args.name))
    except TemplateError as e:
        print("Error: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
