#!/usr/bin/env python3
"""Writes the manual page pop3guard(1) from the text of `pop3guard --help`,
so that the two cannot tell different stories.

The help text is read as blocks:
  the first line            "pop3guard - what it is": the NAME section
  "Usage:" and its lines    the SYNOPSIS
  "Heading:" at column 0    a section (.SH)
  "  TERM   description"    an entry (.TP): the term ends at a run of two or
                            more blanks (or with the line); lines indented
                            deeper continue the description
  other text at column 0    a paragraph (.PP); a blank line ends it

Usage: make_manpage.py --program PATH --version V --output FILE
       make_manpage.py --help-text FILE --version V --output FILE
"""

import argparse
import re
import subprocess
import sys

ENTRY = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")


def parse_help(text):
    """The blocks of the help text, as tuples:
    ("name", program, summary), ("synopsis", [lines]), ("section", title),
    ("entry", term, description), ("paragraph", text)."""
    lines = text.rstrip("\n").split("\n")
    program, _, summary = lines[0].partition(" - ")
    blocks = [("name", program.strip(), summary.strip())]
    i = 1
    paragraph = []
    entry = None

    def flush():
        nonlocal paragraph, entry
        if entry is not None:
            if not entry[1]:
                raise ValueError("help line %d: the entry %r has no description" % (i, entry[0]))
            blocks.append(("entry", entry[0], " ".join(entry[1])))
            entry = None
        if paragraph:
            blocks.append(("paragraph", " ".join(paragraph)))
            paragraph = []

    while i < len(lines):
        line = lines[i]
        i += 1
        if not line.strip():
            flush()
            continue
        if line == "Usage:":
            flush()
            synopsis = []
            while i < len(lines) and lines[i].startswith("  "):
                synopsis.append(lines[i].strip())
                i += 1
            blocks.append(("synopsis", synopsis))
            continue
        if not line.startswith(" ") and line.endswith(":"):
            flush()
            blocks.append(("section", line[:-1]))
            continue
        if line.startswith("    ") and entry is not None:
            entry[1].append(line.strip())
            continue
        match = ENTRY.match(line)
        if match:
            flush()
            entry = (match.group(1), [match.group(2)] if match.group(2) else [])
            continue
        if not line.startswith(" "):
            if entry is not None:
                flush()
            paragraph.append(line.strip())
            continue
        raise ValueError("help line %d does not fit the layout: %r" % (i, line))
    flush()
    return blocks


def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith(".") or text.startswith("'"):
        text = "\\&" + text
    return text


def section_title(title):
    """"TLS options (serve only)" -> "TLS OPTIONS (serve only)"."""
    head, paren, rest = title.partition(" (")
    return head.upper() + (paren + rest if paren else "")


def manpage(blocks, version):
    out = []
    for block in blocks:
        kind = block[0]
        if kind == "name":
            _, program, summary = block
            out.append('.TH %s 1 "" "%s %s" "User Commands"'
                       % (program.upper(), program, roff_escape(version)))
            # Words are neither hyphenated nor stretched: the page reads as
            # the help text does.
            out.append(".nh")
            out.append(".ad l")
            out.append(".SH NAME")
            out.append("%s \\- %s" % (roff_escape(program), roff_escape(summary)))
        elif kind == "synopsis":
            out.append(".SH SYNOPSIS")
            for n, line in enumerate(block[1]):
                if n:
                    out.append(".br")
                out.append(roff_escape(line))
        elif kind == "section":
            out.append('.SH "%s"' % roff_escape(section_title(block[1])).replace('"', '\\(dq'))
        elif kind == "entry":
            out.append(".TP")
            out.append("\\fB%s\\fR" % roff_escape(block[1]))
            if block[2]:
                out.append(roff_escape(block[2]))
        elif kind == "paragraph":
            out.append(".PP")
            out.append(roff_escape(block[1]))
    return "\n".join(out) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--program", help="run PROGRAM --help")
    source.add_argument("--help-text", help="read the help text from this file")
    parser.add_argument("--version", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    if args.program:
        text = subprocess.run([args.program, "--help"], check=True, stdout=subprocess.PIPE,
                              universal_newlines=True).stdout
    else:
        with open(args.help_text) as f:
            text = f.read()
    page = manpage(parse_help(text), args.version)
    with open(args.output, "w") as f:
        f.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
