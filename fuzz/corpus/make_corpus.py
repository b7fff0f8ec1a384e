#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, one folder per target, from a
POP3 dialogue as a real server holds it: greeting, CAPA, AUTH PLAIN with its
continuation, USER/PASS, STAT, LIST, UIDL, RETR of messages with dot-stuffed
lines, TOP, an empty listing, -ERR replies and QUIT.

Run from anywhere: python3 fuzz/corpus/make_corpus.py
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

MESSAGE_DOTS = (b"From: alice@example.org\r\nTo: bob@example.org\r\n"
                b"Subject: dots\r\nContent-Type: text/plain\r\n\r\n"
                b"..leading dot\r\n..\r\n.. a dot and a blank\r\nlast line\r\n.\r\n")
MESSAGE_MIME = (b"From: carol@example.org\r\nMIME-Version: 1.0\r\n"
                b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                b"Content-Type: text/plain\r\n\r\nhello\r\n--b--\r\n.\r\n")
MESSAGE_LONG = (b"From: dave@example.org\r\nContent-Type: text/plain\r\n\r\n"
                + b"".join(b"line %04d of a long message........\r\n" % i for i in range(140))
                + b"..dot line after the first block\r\n.\r\n")

# (side, bytes): side 1 is the client, 2 the server.
DIALOGUE = [
    (2, b"+OK POP3 server ready <1896.697170952@mail.example.org>\r\n"),
    (1, b"CAPA\r\n"),
    (2, b"+OK Capability list follows\r\nTOP\r\nUSER\r\nSASL PLAIN\r\nUIDL\r\n.\r\n"),
    (1, b"AUTH PLAIN\r\n"),
    (2, b"+ \r\n"),
    (1, b"AGFsaWNlAHNlY3JldA==\r\n"),
    (2, b"+OK Logged in.\r\n"),
    (1, b"STAT\r\n"),
    (2, b"+OK 3 4710\r\n"),
    (1, b"LIST\r\n"),
    (2, b"+OK 3 messages:\r\n1 233\r\n2 230\r\n3 4247\r\n.\r\n"),
    (1, b"UIDL\r\n"),
    (2, b"+OK\r\n1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n3 zz9\r\n.\r\n"),
    (1, b"RETR 1\r\n"),
    (2, b"+OK 233 octets\r\n" + MESSAGE_DOTS),
    (1, b"TOP 2 0\r\n"),
    (2, b"+OK\r\nFrom: carol@example.org\r\nSubject: top\r\n\r\n.\r\n"),
    (1, b"RETR 2\r\n"),
    (2, b"+OK 230 octets\r\n" + MESSAGE_MIME),
    (1, b"RETR 3\r\n"),
    (2, b"+OK 4247 octets\r\n" + MESSAGE_LONG),
    (1, b"RETR 9\r\n"),
    (2, b"-ERR no such message\r\n"),
    (1, b"DELE 1\r\n"),
    (2, b"+OK message 1 deleted\r\n"),
    (1, b"QUIT\r\n"),
    (2, b"+OK Bye\r\n"),
]

USER_PASS = [
    (2, b"+OK ready\r\n"),
    (1, b"user alice\r\n"),
    (2, b"+OK\r\n"),
    (1, b"PA"),
    (1, b"SS secret\r\n"),
    (2, b"+OK logged in\r\n"),
    (1, b"LIST\r\n"),
    (2, b"+OK 0 messages\r\n.\r\n"),
    (1, b"retr 1\r\n"),
    (2, b"+ok 5 octets\r\nabc\r\n.\r\n"),
]

HTTP = [
    (1, b"GET / HTTP/1.1\r\nHost: example.org\r\n\r\n"),
    (2, b"HTTP/1.1 200 OK\r\n\r\n"),
    (1, b"USER x\r\n"),
    (2, b"+OK\r\n"),
]


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)] or [b""]


def records(steps, side_byte, size=255):
    out = b""
    for side, data in steps:
        for piece in pieces(data, min(size, 255)):
            out += bytes([side_byte[side], len(piece)]) + piece
    return out


def detect_corpus():
    sides = {1: 0, 2: 3}
    write("detect", "dialogue", records(DIALOGUE, sides))
    write("detect", "user_pass", records(USER_PASS, sides))
    write("detect", "user_pass_bytes", records(USER_PASS, sides, 1))
    write("detect", "http", records(HTTP, sides))


def session_corpus():
    sides = {1: 0, 2: 1}
    no_failure = b"\x00"
    plans = {"pass": 0x0000, "rewrite": 0x5555, "empty": 0xaaaa, "fail": 0xffff,
             "mixed": 0xe4e4}
    for name, plan in plans.items():
        write("session", "dialogue_" + name,
              struct.pack("<H", plan) + no_failure + records(DIALOGUE, sides))
    write("session", "dialogue_7",
          struct.pack("<H", 0xe4e4) + no_failure + records(DIALOGUE, sides, 7))
    write("session", "user_pass_bytes",
          struct.pack("<H", 0x0001) + no_failure + records(USER_PASS, sides, 1))
    # A whole response and the next one's status line in one chunk.
    write("session", "pipelined", struct.pack("<H", 0x0000) + no_failure + records(
        [(2, b"+OK hi\r\n"), (1, b"USER a\r\nPASS b\r\n"), (2, b"+OK\r\n+OK\r\n"),
         (1, b"RETR 1\r\n"), (2, b"+OK\r\nSubject: s\r\n\r\nbody\r\n.\r\n+OK next\r\n")], sides))
    # Host failures: (fault byte, which call). Bit 7 plans one, bit 6 makes
    # it last, bit 5 plans it before Init; the low bits pick the operation
    # (0 create, 1 read, 2 write, 3 size, 4 set size, 5 heap).
    failures = {"create_before_init": (0xa0, 0), "read_6th": (0x81, 5),
                "write_from_12th": (0xc2, 11), "size_4th": (0x83, 3),
                "set_size_9th": (0x84, 8), "create_20th": (0x80, 19)}
    for name, (spec, nth) in failures.items():
        write("session", "failure_" + name,
              struct.pack("<H", 0xe4e4) + bytes([spec, nth]) + records(DIALOGUE, sides, 64))


def transforms_corpus():
    write("transforms", "wire_dots", b"\x00\x07" + MESSAGE_DOTS)
    write("transforms", "wire_mime", b"\x00\x03" + MESSAGE_MIME)
    write("transforms", "wire_long", b"\x00\x11" + MESSAGE_LONG)
    write("transforms", "wire_long_spilled", b"\x01\x05" + MESSAGE_LONG)
    write("transforms", "plain_dots", b"\x00\x01" + MESSAGE_DOTS[:-5] + b"\r\n.\r\n.x\r\n..")


def strip_replies_corpus():
    def pending(n):
        return bytes([0, n & 0xff])

    def strip(data, side=None):
        op = 1 if side is None else 0x81 | (side << 4)
        return b"".join(bytes([op, len(p)]) + p for p in pieces(data, 255))

    collect = bytes([3])
    write("strip_replies", "one_reply", pending(1) + strip(b"+OK\r\n") + collect)
    write("strip_replies", "two_replies", pending(2) + strip(b"+OK\r\n+ok 1 2\r\n") + collect)
    write("strip_replies", "reply_then_data",
          pending(1) + strip(b"+OK\r\n+OK 233 octets\r\nFrom: a\r\n\r\nx\r\n.\r\n") + collect)
    write("strip_replies", "err_reply", pending(1) + strip(b"-ERR busy\r\n+OK\r\n") + collect)
    write("strip_replies", "split_reply",
          pending(1) + strip(b"+O") + strip(b"K\r") + strip(b"\n+OK next\r\n") + collect)
    write("strip_replies", "no_reply", pending(1) + strip(b"* not a reply\r\n") + collect +
          pending(0) + collect)
    write("strip_replies", "client_side", pending(1) + strip(b"+OK\r\n", side=1) + collect)
    write("strip_replies", "negative", pending(-1) + strip(b"+OK\r\n") + collect)


def traffic_records_corpus():
    def text(s):
        data = s.encode("utf-16-le")
        return bytes([len(data)]) + data

    # No words set; then strings from the input, copies, CopyTo and Reset.
    head = bytes([0, 0, 0, 0, 0])
    ops = b""
    ops += bytes([0, 0, 0, 3]) + text("alice@example.org") + bytes([0, 0xff])
    ops += bytes([0, 4, 1, 3]) + text("detect request") + bytes([0, 0xff])
    ops += bytes([2, 1, 0, 0])          # Assign 1 <- 0
    ops += bytes([2, 0, 4, 0])          # Assign 0 <- foreign
    ops += bytes([2, 0, 4, 1])          # Assign 0 <- foreign, strict
    ops += bytes([2, 2, 0, 0])          # Assign params <- message: type mismatch
    ops += bytes([0, 2, 0, 3]) + text("scanner text") + bytes([0, 0xff])
    ops += bytes([3, 2, 3, 0])          # CopyTo params 2 -> 3
    ops += bytes([0x82, 1, 0, 0])       # Assign with the heap failing
    ops += bytes([0, 1, 2, 2, 0, 0, 2, 5])  # AssignRange 1.2 <- 0.0 [2, 7)
    ops += bytes([0, 0, 0, 0, 40])      # Reserve 40
    ops += bytes([0, 0, 0, 0x80])       # Reserve beyond the heap's reach
    ops += bytes([4, 1])                # Reset 1
    ops += bytes([0, 0, 1, 5])          # Release
    write("traffic_records", "copies", head + ops)
    words = bytes([1]) + bytes(range(1, 40)) + bytes([0, 0, 1]) + bytes(range(40, 60)) + bytes([1]) + bytes(range(60, 100))
    write("traffic_records", "words", words + bytes([2, 0, 1, 0, 3, 3, 2, 0, 4, 0]))
    write("traffic_records", "growth", head + bytes([0, 0, 0, 3]) + text("0123456789") + bytes([0, 0xff])
          + bytes([0, 0, 0, 3]) + text("0123456789ab") + bytes([0, 0xff]))


if __name__ == "__main__":
    detect_corpus()
    session_corpus()
    transforms_corpus()
    strip_replies_corpus()
    traffic_records_corpus()
