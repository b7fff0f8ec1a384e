#!/usr/bin/env python3
"""Checks the generated Windows resource file of the plug-in's metadata.

The file must hold the empty header entry of a 32-bit .res file and then one
resource of type "DISCARDABLE" and name "RCDATA" whose 118 data bytes begin
with the magic and section name and end with the MD5 digest of the first 102.
"""

import hashlib
import struct
import sys


def fail(message):
    print("check_metadata_res: " + message)
    sys.exit(1)


def read_name(data, offset):
    first = struct.unpack_from("<H", data, offset)[0]
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, offset + 2)[0], offset + 4
    end = offset
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[offset:end].decode("utf-16-le"), end + 2


def entries(data):
    offset = 0
    while offset < len(data):
        data_size, header_size = struct.unpack_from("<II", data, offset)
        rtype, pos = read_name(data, offset + 8)
        name, pos = read_name(data, pos)
        body_start = offset + header_size
        yield rtype, name, data[body_start:body_start + data_size]
        offset = body_start + data_size
        offset += -offset % 4


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    found = list(entries(data))
    if len(found) != 2:
        fail("expected 2 entries, found %d" % len(found))
    if found[0] != (0, 0, b""):
        fail("the first entry is not the empty 32-bit marker: %r" % (found[0],))
    rtype, name, body = found[1]
    if rtype != "DISCARDABLE" or name != "RCDATA":
        fail("resource is %r/%r" % (rtype, name))
    if len(body) != 118:
        fail("resource holds %d bytes" % len(body))
    if not body.startswith(b"Vorlix\0metadata\0"):
        fail("magic or section name missing")
    if hashlib.md5(body[:102]).digest() != body[102:]:
        fail("digest does not match")
    print("check_metadata_res: ok")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        fail("usage: check_metadata_res.py <file.res>")
    sys.exit(main(sys.argv[1]))
