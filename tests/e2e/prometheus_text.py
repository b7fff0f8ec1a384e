"""A strict reader of the Prometheus text exposition format (0.0.4), for the
metrics tests: every line must be a HELP, a TYPE or a sample; names, label
names and escapes as the format says; each family's lines together, typed
before its first sample, typed and described once; no series twice;
counters named *_total and never negative; histogram buckets cumulative,
ending with le="+Inf" equal to _count, with a _sum. Anything else raises
FormatError naming the line."""

import math
import re

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
TYPES = ("counter", "gauge", "histogram", "summary", "untyped")


class FormatError(AssertionError):
    pass


def _value(text, where):
    if text in ("+Inf", "Inf"):
        return math.inf
    if text == "-Inf":
        return -math.inf
    if text == "NaN":
        return math.nan
    if not re.fullmatch(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", text):
        raise FormatError("%s: %r is not a number" % (where, text))
    return float(text)


def _escaped(text, allowed, where):
    """`text` with its escapes taken out; only those in `allowed`."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text) or text[i + 1] not in allowed:
                raise FormatError("%s: a bad escape in %r" % (where, text))
            out.append({"\\": "\\", "n": "\n", '"': '"'}[text[i + 1]])
            i += 2
            continue
        if c == "\n":
            raise FormatError("%s: a raw line feed" % where)
        out.append(c)
        i += 1
    return "".join(out)


def _labels(text, where):
    """Parses 'a="x",b="y"' into a dict."""
    labels = {}
    i = 0
    while i < len(text):
        m = LABEL_NAME.match(text, i)
        if not m:
            raise FormatError("%s: a bad label name at %r" % (where, text[i:]))
        name = m.group(0)
        i = m.end()
        if text[i:i + 2] != '="':
            raise FormatError("%s: label %s has no =\"" % (where, name))
        i += 2
        start = i
        while i < len(text) and text[i] != '"':
            i += 2 if text[i] == "\\" else 1
        if i >= len(text):
            raise FormatError("%s: label %s does not end" % (where, name))
        if name in labels:
            raise FormatError("%s: label %s twice" % (where, name))
        labels[name] = _escaped(text[start:i], '\\"n', where)
        i += 1
        if i < len(text):
            if text[i] != ",":
                raise FormatError("%s: expected a comma after label %s" % (where, name))
            i += 1
            if i >= len(text):
                raise FormatError("%s: a comma after the last label" % where)
    return labels


def parse(text):
    """The families of `text`: {name: {"type", "help", "samples": [(name,
    labels, value)]}}, in their order."""
    if not text.endswith("\n"):
        raise FormatError("the text does not end with a line feed")
    families = {}
    closed = set()
    current = None
    series = set()
    for number, line in enumerate(text[:-1].split("\n"), 1):
        where = "line %d (%r)" % (number, line[:120])
        if line == "":
            raise FormatError("%s: an empty line" % where)
        if line.startswith("#"):
            m = re.fullmatch(r"# (HELP|TYPE) (\S+) (.*)", line)
            if not m or not NAME.fullmatch(m.group(2)):
                raise FormatError("%s: neither HELP nor TYPE" % where)
            kind, name, rest = m.groups()
            if name != current:
                if name in closed or name in families:
                    raise FormatError("%s: family %s is not together" % (where, name))
                if current is not None:
                    closed.add(current)
                current = name
                families[name] = {"type": None, "help": None, "samples": []}
            family = families[name]
            if family["samples"]:
                raise FormatError("%s: %s after the family's samples" % (where, kind))
            if kind == "HELP":
                if family["help"] is not None:
                    raise FormatError("%s: HELP twice" % where)
                family["help"] = _escaped(rest, "\\n", where)
            else:
                if family["type"] is not None:
                    raise FormatError("%s: TYPE twice" % where)
                if rest not in TYPES:
                    raise FormatError("%s: unknown type %r" % (where, rest))
                family["type"] = rest
            continue
        m = re.fullmatch(r"([^{\s]+)(?:\{(.*)\})? (\S+)(?: (-?\d+))?", line)
        if not m or not NAME.fullmatch(m.group(1)):
            raise FormatError("%s: not a sample" % where)
        name, labels_text, value_text, _timestamp = m.groups()
        labels = _labels(labels_text or "", where)
        value = _value(value_text, where)
        if current is None or families[current]["type"] is None:
            raise FormatError("%s: a sample before its family's TYPE" % where)
        family = families[current]
        suffixes = ("_bucket", "_sum", "_count") if family["type"] == "histogram" else ()
        if name != current and name not in [current + s for s in suffixes]:
            raise FormatError("%s: sample %s outside its family" % (where, name))
        key = (name, tuple(sorted(labels.items())))
        if key in series:
            raise FormatError("%s: this series twice" % where)
        series.add(key)
        family["samples"].append((name, labels, value))
    for name, family in families.items():
        if family["type"] is None or family["help"] is None:
            raise FormatError("family %s has no TYPE or no HELP" % name)
        if family["type"] == "counter":
            if not name.endswith("_total"):
                raise FormatError("counter %s is not named *_total" % name)
            for _, labels, value in family["samples"]:
                if value < 0 or math.isnan(value):
                    raise FormatError("counter %s%s is %r" % (name, labels, value))
        if family["type"] == "histogram":
            _check_histogram(name, family["samples"])
    return families


def _check_histogram(name, samples):
    groups = {}
    for sample_name, labels, value in samples:
        rest = tuple(sorted((k, v) for k, v in labels.items() if k != "le"))
        group = groups.setdefault(rest, {"buckets": [], "sum": None, "count": None})
        if sample_name == name + "_bucket":
            if "le" not in labels:
                raise FormatError("%s: a bucket without le" % name)
            group["buckets"].append((_value(labels["le"], name), value))
        elif sample_name == name + "_sum":
            group["sum"] = value
        else:
            group["count"] = value
    for rest, group in groups.items():
        bounds = [b for b, _ in group["buckets"]]
        counts = [c for _, c in group["buckets"]]
        if not bounds or bounds[-1] != math.inf:
            raise FormatError("%s%s: no le=\"+Inf\" bucket last" % (name, rest))
        if bounds != sorted(bounds) or len(set(bounds)) != len(bounds):
            raise FormatError("%s%s: buckets out of order" % (name, rest))
        if counts != sorted(counts):
            raise FormatError("%s%s: buckets not cumulative" % (name, rest))
        if group["count"] is None or group["sum"] is None:
            raise FormatError("%s%s: no _count or no _sum" % (name, rest))
        if group["count"] != counts[-1]:
            raise FormatError("%s%s: _count is not the +Inf bucket" % (name, rest))


def value(families, name, **labels):
    """The value of the one sample `name` with exactly these labels."""
    for family in families.values():
        for sample_name, sample_labels, sample_value in family["samples"]:
            if sample_name == name and sample_labels == labels:
                return sample_value
    raise KeyError("%s%s" % (name, labels))
