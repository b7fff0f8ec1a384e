#!/usr/bin/env python3
"""Writes the manual pages pop3guard(8) and pop3guard.conf(5) from the
program itself, so that the pages, --help-all and the settings table cannot
tell different stories:

  pop3guard --help-all   the synopsis, the commands, every option with its
                         description, the metrics, the signals and the exit
                         status, the configuration file's format
  pop3guard --help-man   every setting of the table: its value's form, its
                         scope (global, route, command line), its default
                         and a summary

and the hand-written parts of each page from pop3guard.8.in and
pop3guard.conf.5.in beside this script (@NAME@ marks where a generated part
goes).

The help text is read as blocks:
  the first line            "pop3guard - what it is": the NAME section
  "Usage:" and its lines    the SYNOPSIS
  "Heading:" at column 0    a section
  "  TERM   description"    an entry (.TP): the term ends at a run of two or
                            more blanks (or with the line); lines indented
                            deeper continue the description
  other text at column 0    a paragraph (.PP); a blank line ends it

Usage: make_manpage.py --program PATH --version V --output-dir DIR
       make_manpage.py --help-text FILE --settings FILE --version V --output-dir DIR
"""

import argparse
import os
import re
import subprocess
import sys

ENTRY = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")
HERE = os.path.dirname(os.path.abspath(__file__))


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


def parse_settings(text):
    """The settings of --help-man, in their order: dicts with name,
    argument, scope, commands (a list), default and summary."""
    lines = text.rstrip("\n").split("\n")
    if lines[0] != "pop3guard-settings 1":
        raise ValueError("--help-man begins with %r, not pop3guard-settings 1" % lines[0])
    settings = []
    for number, line in enumerate(lines[1:], 2):
        fields = line.split("\t")
        if len(fields) != 7 or fields[0] != "setting":
            raise ValueError("--help-man line %d: %r is not a setting's 7 fields" % (number, line))
        _, name, argument, scope, commands, default, summary = fields
        settings.append({"name": name, "argument": argument, "scope": scope,
                         "commands": commands.split(",") if commands else [],
                         "default": default, "summary": summary})
    return settings


def sections(blocks):
    """The help text's sections: [(title, [blocks])], the blocks before the
    first heading under the title ""."""
    out = [("", [])]
    for block in blocks:
        if block[0] == "section":
            out.append((block[1], []))
        else:
            out[-1][1].append(block)
    return out


def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith(".") or text.startswith("'"):
        text = "\\&" + text
    return text


def section_title(title):
    """"TLS options (serve only)" -> "TLS OPTIONS (serve only)"."""
    head, paren, rest = title.partition(" (")
    return head.upper() + (paren + rest if paren else "")


def roff_blocks(blocks):
    out = []
    for block in blocks:
        if block[0] == "entry":
            out.append(".TP")
            out.append("\\fB%s\\fR" % roff_escape(block[1]))
            out.append(roff_escape(block[2]))
        elif block[0] == "paragraph":
            out.append(".PP")
            out.append(roff_escape(block[1]))
    return out


def option_name(term):
    """"--listen HOST:PORT" -> "listen"; "-h, --help" -> "help"."""
    for word in term.replace(",", " ").split():
        if word.startswith("--"):
            return word[2:]
    return None


OPTION_SECTIONS = ("Options", "Intercept options", "TLS options", "Bounds",
                   "Behind a load balancer", "Other options")


def is_option_section(title):
    return title.split(" (")[0] in OPTION_SECTIONS


def page_8(blocks, settings, version, template):
    parts = dict(sections(blocks))
    name = blocks[0]
    synopsis = next(block[1] for block in blocks if block[0] == "synopsis")
    generated = {
        "VERSION": roff_escape(version),
        "SUMMARY": roff_escape(name[2]),
        "SYNOPSIS": "\n.br\n".join(roff_escape(line) for line in synopsis),
        "COMMANDS": "\n".join(roff_blocks(parts.get("Commands", []))),
    }
    defaults = {s["name"]: s for s in settings}
    told = set()  # a setting's default is told at its first entry only
    options = []
    for title, section_blocks in sections(blocks):
        if not is_option_section(title):
            continue
        shown = "Main options" if title == "Options" else title
        options.append('.SS "%s"' % roff_escape(section_title(shown)).replace('"', "\\(dq"))
        for block in section_blocks:
            options.extend(roff_blocks([block]))
            setting = defaults.get(option_name(block[1])) if block[0] == "entry" else None
            if setting is not None and setting["default"] and setting["name"] not in told:
                told.add(setting["name"])
                options.append(".br")
                options.append("Default: \\fB%s\\fR." % roff_escape(setting["default"]))
    generated["OPTIONS"] = "\n".join(options)
    signals = []
    exits = []
    for title, section_blocks in sections(blocks):
        if not title.startswith("Signals and exit status"):
            continue
        for block in section_blocks:
            if block[0] == "entry" and block[1].startswith("exit "):
                exits.extend(roff_blocks([("entry", block[1][5:], block[2])]))
            elif block[0] == "entry":
                signals.extend(roff_blocks([block]))
            else:
                exits.extend(roff_blocks([block]))
    generated["SIGNALS"] = "\n".join(signals)
    generated["EXIT_STATUS"] = "\n".join(exits)
    metrics = []
    for title, section_blocks in sections(blocks):
        if title.startswith("Metrics"):
            metrics.append(".PP")
            scope = title[len("Metrics"):].strip(" ()")
            if scope:
                metrics.append(roff_escape(scope[0].upper() + scope[1:] + "."))
            metrics.extend(roff_blocks(section_blocks))
    generated["METRICS"] = "\n".join(metrics)
    return fill(template, generated)


def key_entries(settings, scope, descriptions):
    out = []
    for setting in settings:
        if setting["scope"] != scope:
            continue
        argument = setting["argument"] or "yes|no"
        out.append(".TP")
        out.append("\\fB%s\\fR = \\fI%s\\fR" % (roff_escape(setting["name"]),
                                              roff_escape(argument)))
        # The option's description of --help-all, or else the summary.
        text = descriptions.get(setting["name"]) or setting["summary"]
        text = text[0].upper() + text[1:]
        out.append(roff_escape(text if text.endswith(".") else text + "."))
        out.append(".br")
        if setting["default"]:
            out.append("Default: \\fB%s\\fR." % roff_escape(setting["default"]))
        else:
            out.append("Default: not set.")
    return out


def page_5(blocks, settings, version, template):
    parts = dict(sections(blocks))
    descriptions = {}
    for title, section_blocks in sections(blocks):
        if is_option_section(title):
            for block in section_blocks:
                if block[0] == "entry" and option_name(block[1]):
                    descriptions.setdefault(option_name(block[1]), block[2])
    generated = {
        "VERSION": roff_escape(version),
        "FORMAT": "\n".join(roff_blocks(parts.get("Configuration file", []))),
        "GLOBAL_KEYS": "\n".join(key_entries(settings, "global", descriptions)),
        "ROUTE_KEYS": "\n".join(key_entries(settings, "route", descriptions)),
    }
    return fill(template, generated)


def fill(template, generated):
    def replace(match):
        key = match.group(1)
        if key not in generated:
            raise ValueError("the template names @%s@, which is not generated" % key)
        return generated[key]
    return re.sub(r"@([A-Z_]+)@", replace, template)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--program", help="run PROGRAM --help-all and --help-man")
    source.add_argument("--help-text", help="read the --help-all text from this file")
    parser.add_argument("--settings", help="with --help-text: the --help-man text")
    parser.add_argument("--version", required=True)
    parser.add_argument("--output-dir", required=True)
    args = parser.parse_args(argv)
    if args.program:
        def run(flag):
            return subprocess.run([args.program, flag], check=True, stdout=subprocess.PIPE,
                                  universal_newlines=True).stdout
        help_text, settings_text = run("--help-all"), run("--help-man")
    else:
        with open(args.help_text) as f:
            help_text = f.read()
        with open(args.settings) as f:
            settings_text = f.read()
    blocks = parse_help(help_text)
    settings = parse_settings(settings_text)
    for name, make in (("pop3guard.8", page_8), ("pop3guard.conf.5", page_5)):
        with open(os.path.join(HERE, name + ".in")) as f:
            template = f.read()
        with open(os.path.join(args.output_dir, name), "w") as f:
            f.write(make(blocks, settings, args.version, template))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
