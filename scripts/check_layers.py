#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it must not use.

The plug-in's folders use only the ones below them:
    plugin -> task -> session -> analysis -> content -> protocol -> host -> platform
and the host side uses the host ABI (host/), the platform layer and the POP3
dialogue model (protocol/, for net/ and checker/ and what uses them), never a
plug-in folder above protocol/:
    app -> net -> monitor, checker -> framework -> host -> platform
Tests, fuzz targets and benchmarks may use anything.

Usage: check_layers.py SOURCE_ROOT   (exit 1 and a line per violation)"""

import os
import re
import sys

PLUGIN = ["plugin", "task", "session", "analysis", "content", "protocol", "host", "platform"]
ALLOWED = {folder: set(PLUGIN[i:]) for i, folder in enumerate(PLUGIN)}
ALLOWED.update({
    "framework": {"framework", "host", "platform"},
    "checker": {"checker", "protocol", "framework", "host", "platform"},
    "monitor": {"monitor", "framework", "host", "platform"},
    "net": {"net", "protocol", "monitor", "framework", "host", "platform"},
    "app": {"app", "net", "protocol", "monitor", "checker", "framework", "host", "platform"},
})
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def main(root):
    problems = []
    for folder, allowed in sorted(ALLOWED.items()):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(path, name), encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if match and match.group(1) in ALLOWED and match.group(1) not in allowed:
                        problems.append("%s/%s:%d: %s/ may not include %s/" %
                                        (folder, name, number, folder, match.group(1)))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
