#!/usr/bin/env python3
"""Writes a Windows .res file with one resource of type "DISCARDABLE" holding
the plug-in's metadata block, made wrong on request (short, renamed, broken
digest), for the loader's refusal tests."""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "plugin"))
import gen_metadata  # noqa: E402


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def entry(type_field, name_field, data):
    names = pad4(type_field + name_field)
    tail = struct.pack("<IHHII", 0, 0x0030, 0, 0, 0)
    header = struct.pack("<II", len(data), 8 + len(names) + len(tail)) + names + tail
    return header + pad4(data)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True)
    parser.add_argument("--name", default="RCDATA")
    parser.add_argument("--size", type=int, default=gen_metadata.METADATA_SIZE)
    parser.add_argument("--flip-digest", action="store_true")
    args = parser.parse_args(argv)

    data = bytearray(gen_metadata.build_metadata(40025, 23, 0, 1, 88, 0x21a00082, 0x20900083))
    if args.flip_digest:
        data[-1] ^= 1
    data = bytes(data[:args.size])
    ordinal_zero = struct.pack("<HH", 0xFFFF, 0)
    res = entry(ordinal_zero, ordinal_zero, b"") + entry(utf16z("DISCARDABLE"),
                                                         utf16z(args.name), data)
    with open(args.out, "wb") as out:
        out.write(res)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
