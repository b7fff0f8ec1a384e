#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, one folder per target, from a
POP3 dialogue as a real server holds it: greeting, CAPA, AUTH PLAIN with its
continuation, USER/PASS, STAT, LIST, UIDL, RETR of messages with dot-stuffed
lines, TOP, an empty listing, -ERR replies and QUIT; for the session target
also pipelined command runs, lines split across chunks, SASL exchanges,
unknown commands (one with a body) and keep-alive schedules whose NOOP
replies stand where the dialogue puts them.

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


# The client's command table of the session target (fuzz/client_chunks.cpp),
# in its order: a client record names a command by its index.
COMMANDS = [
    "USER alice", "PASS secret", "APOP alice c4c9334bac560ecc979e58001b3e22fb", "STAT",
    "LIST", "LIST #", "UIDL", "UIDL #", "RETR #", "TOP # @", "DELE #", "NOOP", "RSET", "QUIT",
    "CAPA", "AUTH", "AUTH PLAIN", "AUTH PLAIN AGFsaWNlAHNlY3JldA==", "AGFsaWNlAHNlY3JldA==", "*",
    "LANG", "LANG en", "XTND XMIT", "XSENDER #", "", "STLS", "UTF8", "RETR", "LIST ",
    "ABCDEFGHIJKLMNOPQ #", "RETR #", "TOP # 0",
]


def server(data, size=255):
    """Server records: kind 1, a length byte, the bytes."""
    return b"".join(bytes([1, len(p)]) + p for p in pieces(data, min(size, 255)))


def client(data):
    """Client records of raw bytes (form 0x10: no table lines, one record)."""
    return b"".join(bytes([0x10, len(p)]) + p for p in pieces(data, 255))


def lines(*commands, hold=None):
    """One client record of up to three table lines, each (command text,
    variant) or a command text; `hold` keeps that many bytes of its end for
    the next client record."""
    assert 1 <= len(commands) <= 3
    form = len(commands) << 2
    body = b""
    for command in commands:
        text, variant = command if isinstance(command, tuple) else (command, 0)
        body += bytes([COMMANDS.index(text), variant])
    if hold is not None:
        form |= 0x20
        body += bytes([hold])
    return bytes([form]) + body


def header(plan=0, keep_alives=(), failure=b"\x00"):
    """The check plan, the keep-alive intervals of each check (0 to 3), the
    failure byte(s)."""
    word = 0
    for i, count in enumerate(keep_alives):
        word |= (count & 3) << (2 * i)
    return struct.pack("<HH", plan, word) + failure


def session_steps(steps, size=255):
    out = b""
    for side, data in steps:
        out += client(data) if side == 1 else server(data, size)
    return out


# Number variants: bits 4-6 give the message number minus one.
N2 = 0x10
LOWER, LF = 0x01, 0x02


def session_corpus():
    plans = {"pass": 0x0000, "rewrite": 0x5555, "empty": 0xaaaa, "fail": 0xffff,
             "mixed": 0xe4e4}
    for name, plan in plans.items():
        write("session", "dialogue_" + name, header(plan) + session_steps(DIALOGUE))
    write("session", "dialogue_7", header(0xe4e4) + session_steps(DIALOGUE, 7))
    write("session", "user_pass_bytes", header(0x0001) + session_steps(USER_PASS, 1))
    body1 = b"Subject: one\r\n\r\n+OK this line looks like a status line\r\n-ERR so does this\r\n.\r\n"
    body2 = b"Subject: two\r\n\r\n..stuffed\r\n+ a continuation look-alike\r\n.\r\n"
    # Commands run in one chunk from the table; their answers in one chunk,
    # bodies that hold status-looking lines among them.
    write("session", "pipelined", header(0x0000) +
          server(b"+OK hi\r\n") + lines("USER alice", "PASS secret") + server(b"+OK\r\n+OK\r\n") +
          lines("RETR #", ("LIST", LOWER), "UIDL #") + lines("CAPA", ("STAT", LF), ("TOP # @", N2)) +
          server(b"+OK 80 octets\r\n" + body1 + b"+OK 2 messages\r\n+OK fake\r\n1 80\r\n.\r\n"
                 b"+OK 1 whqtswO00WBw418f9t5JxYwZ\r\n+OK\r\nTOP\r\n+OK not a status\r\n.\r\n"
                 b"+OK 2 160\r\n+OK\r\n" + body2))
    # A line split across chunks, and several split lines.
    write("session", "split_lines", header(0x0000) +
          server(b"+OK hi\r\n") + lines("USER alice", hold=7) + lines("PASS secret", hold=3) +
          client(b"") + server(b"+OK\r\n+OK\r\n") + lines(("RETR #", LOWER), hold=2) + client(b"") +
          server(b"+ok 20 octets\r\n" + body1) + client(b"RE") + client(b"TR 2\r\nLI") +
          client(b"ST\n") + server(b"+OK\r\n" + body2 + b"+OK\r\n.\r\n"))
    # SASL: an exchange with a continuation, one with the initial response,
    # AUTH without a mechanism (a listing), a refused mechanism, "*".
    write("session", "sasl", header(0x0000) +
          server(b"+OK hi\r\n") + lines("AUTH PLAIN") + server(b"+ \r\n") +
          lines("AGFsaWNlAHNlY3JldA==") + server(b"+OK Logged in.\r\n") +
          lines("AUTH PLAIN AGFsaWNlAHNlY3JldA==") + server(b"+\r\n") + lines("*") +
          server(b"-ERR cancelled\r\n") + lines("AUTH") +
          server(b"+OK methods\r\nPLAIN\r\nLOGIN\r\n.\r\n") +
          lines("AUTH PLAIN", "AGFsaWNlAHNlY3JldA==") + server(b"+ \r\n+OK\r\n") +
          lines("AUTH PLAIN AGFsaWNlAHNlY3JldA==", "STAT") + server(b"-ERR no\r\n+OK 1 2\r\n"))
    # Unknown commands: one answered with a body, one answered with one
    # line (the client's next line says so), one refused, one whose "+OK"
    # has more answers behind it.
    write("session", "unknown", header(0x0000) +
          server(b"+OK hi\r\n") + lines("XTND XMIT") +
          server(b"+OK list follows\r\nsome\r\nlines\r\n.\r\n") + lines("XSENDER #") +
          server(b"+OK\r\n") + lines("STAT") + server(b"+OK 1 2\r\n") + lines("") +
          server(b"-ERR what?\r\n") + lines("ABCDEFGHIJKLMNOPQ #", "NOOP") +
          server(b"+OK\r\nbody of the unknown\r\n.\r\n+OK\r\n") +
          lines("LANG", "LANG en") + server(b"+OK\r\nen English\r\n.\r\n+OK en\r\n"))
    # Keep-alive NOOPs: their replies where the dialogue puts them (behind
    # the commands sent before the check), in the body's chunk or later.
    write("session", "keep_alive_one", header(0x0000, (1,)) +
          server(b"+OK hi\r\n") + lines("RETR #") + server(b"+OK\r\n" + body1) +
          server(b"+OK\r\n") + lines("QUIT") + server(b"+OK bye\r\n"))
    write("session", "keep_alive_same_chunk", header(0x0000, (2, 3)) +
          server(b"+OK hi\r\n") + lines("RETR #") + server(b"+OK\r\n" + body1 + b"+OK\r\n-ERR x\r\n") +
          lines(("TOP # @", N2)) + server(b"+OK\r\n" + body2 + b"+ok\r\n+OK\r\n+OK\r\n"))
    write("session", "keep_alive_pipelined", header(0x0000, (1, 2, 1)) +
          server(b"+OK hi\r\n") + lines("RETR #", ("RETR #", N2), "LIST") +
          server(b"+OK\r\n" + body1 + b"+OK\r\n" + body2) +
          server(b"+OK 2 messages\r\n1 80\r\n2 90\r\n.\r\n+OK\r\n+OK\r\n") +
          server(b"+OK\r\n+OK\r\n") + lines("DELE #") + server(b"+OK deleted\r\n"))
    write("session", "keep_alive_rewrite", header(0x5555, (3, 3)) +
          server(b"+OK hi\r\n") + lines("CAPA") + server(b"+OK\r\nUIDL\r\nTOP\r\n.\r\n") +
          server(b"+OK\r\n+OK\r\n+OK\r\n") + lines("RETR #") + server(b"+OK\r\n" + body2) +
          server(b"+OK\r") + server(b"\n+OK\r\n+OK\r\n"))
    # Edges of the dialogue: "+" CR where no continuation may come; a CR
    # inside a keep-alive reply (judged once its LF has come); replies
    # behind a body that fail the session in the body's chunk; a client line
    # while an unknown command's body runs; a continuation for a line sent
    # before the final status line.
    # A host failure planned on each operation (the fault byte's top bit;
    # its low bits pick the operation), once or for good, at a few calls.
    for op, spec in (("write", 0x80), ("size", 0x81), ("set_size", 0x82), ("realloc", 0x83),
                     ("create", 0x84), ("read", 0x85)):
        for nth in (2, 9):
            write("session", "failure_%s_%d" % (op, nth),
                  header(0x0000, (), bytes([spec, nth])) + session_steps(DIALOGUE, 255))
        write("session", "failure_%s_sticky" % op,
              header(0xe4e4, (), bytes([spec | 0x40, 5])) + session_steps(DIALOGUE, 64))
    write("session", "failure_before_init", header(0, (), bytes([0xa4, 0])) + session_steps(USER_PASS))
    # Large messages: a block repeated (kind 0xe3: the block, a count, the
    # chunk size in 256-byte units less one, its top bit letting the whole
    # pass 64 KiB) across 4 KiB, the spill threshold and 1 MiB.
    def repeat(block, count, piece):
        return bytes([0xe3, len(block)]) + block + struct.pack("<H", count) + bytes([piece])
    block = b"line of a long message, dot-stuffed now and then:\r\n..x\r\n"
    for name, count, piece in (("4k", 75, 0), ("spill", 400, 15), ("1m", 20000, 255)):
        write("session", "large_" + name, header(0x0000) + server(b"+OK hi\r\n") +
              client(b"USER a\r\nPASS b\r\nRETR 1\r\n") + server(b"+OK\r\n+OK\r\n+OK\r\n") +
              repeat(block, count, piece) + server(b".\r\n"))
    write("session", "large_rewrite_keep_alive", header(0x0001, (2,)) + server(b"+OK hi\r\n") +
          client(b"RETR 1\r\n") + server(b"+OK\r\n") + repeat(b"x" * 200 + b"\r\n", 100, 3) +
          server(b".\r\n"))
    write("session", "edge_plus_cr", header(0) + server(b"+\r") + server(b"\n"))
    write("session", "edge_cr_in_reply", header(0, (2,)) + server(b"+OK hi\r\n") +
          lines("RETR #") + server(b"+OK\r\n" + body1 + b"+OK\r\n-ERR x\r") + server(b"y\r\n"))
    write("session", "edge_failing_replies", header(0, (1,)) + server(b"+OK hi\r\n") +
          lines("RETR #", ("RETR #", N2), "LIST") +
          server(b"+OK\n\r\n.\r\n+OK\n.\r\n+OK\n\r\n.\r\n\n"))
    write("session", "edge_unknown_body_line", header(0, (1,)) + server(b"+OK hi\r\n") +
          lines("XTND XMIT") + server(b"+OK\r\n\r\nsome") + lines("XSENDER #") +
          server(b"\r\n.\r\n+OK\r\n+OK\r\n"))
    write("session", "edge_sasl_closed", header(0xe4e4) + server(b"+OK hi\r\n") +
          lines("AUTH PLAIN", "AGFsaWNlAHNlY3JldA==") + server(b"+OK in\r\n+\r\n") +
          lines("AUTH") + server(b"+ \r\n"))
    # Host failures: (fault byte, which call). Bit 7 plans one, bit 6 makes
    # it last, bit 5 plans it before Init; the low bits pick the operation
    # (0 create, 1 read, 2 write, 3 size, 4 set size, 5 heap).
    failures = {"create_before_init": (0xa0, 0), "read_6th": (0x81, 5),
                "write_from_12th": (0xc2, 11), "size_4th": (0x83, 3),
                "set_size_9th": (0x84, 8), "create_20th": (0x80, 19)}
    for name, (spec, nth) in failures.items():
        write("session", "failure_" + name,
              header(0xe4e4, failure=bytes([spec, nth])) + session_steps(DIALOGUE, 64))


def transforms_corpus():
    write("transforms", "wire_dots", b"\x00\x07" + MESSAGE_DOTS)
    write("transforms", "wire_mime", b"\x00\x03" + MESSAGE_MIME)
    write("transforms", "wire_long", b"\x00\x11" + MESSAGE_LONG)
    write("transforms", "wire_long_spilled", b"\x01\x05" + MESSAGE_LONG)
    write("transforms", "plain_dots", b"\x00\x01" + MESSAGE_DOTS[:-5] + b"\r\n.\r\n.x\r\n..")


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


# The outside-input parsers of the host, seeded from their unit test tables.
SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
INET_BLOCK = bytes([192, 0, 2, 1, 198, 51, 100, 2, 0xC7, 0x38, 0, 110])
INET6_BLOCK = (bytes([0x20, 0x01, 0x0d, 0xb8]) + bytes(11) + b"\x01" + bytes([0x20, 0x01, 0x0d, 0xb8])
               + bytes(11) + b"\x02" + bytes([0xC7, 0x38, 0x03, 0xE3]))


def v2(command, family, payload):
    return SIGNATURE + bytes([0x20 | command, family]) + struct.pack(">H", len(payload)) + payload


def tlv(kind, value):
    return bytes([kind]) + struct.pack(">H", len(value)) + value


def proxy_header_corpus():
    # The first byte picks the size of the pieces the header is fed in.
    full = b"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"
    seeds = {
        "v1_tcp4": b"PROXY TCP4 192.0.2.1 198.51.100.2 51000 110\r\nUSER bob\r\n",
        "v1_tcp6": b"PROXY TCP6 2001:db8::1 2001:db8::2 51000 995\r\n",
        "v1_tcp6_mapped": b"PROXY TCP6 ::ffff:192.0.2.1 ::1 1 0\r\n",
        "v1_unknown": b"PROXY UNKNOWN\r\n",
        "v1_unknown_addresses": b"PROXY UNKNOWN ffff:: 1:: 65535 1\r\n",
        "v1_longest": b"PROXY UNKNOWN " + full + b" " + full + b" 65535 65535\r\n",
        "v1_longest_tcp6": b"PROXY TCP6 " + full + b" " + full + b" 65535 65535\r\n",
        "v1_port_zero_lead": b"PROXY TCP4 192.0.2.1 198.51.100.2 0110 110\r\n",
        "v1_cr_inside": b"PROXY UNKNOWN\r \r\n",
        "v2_inet": v2(1, 0x11, INET_BLOCK) + b"+OK",
        "v2_inet6": v2(1, 0x21, INET6_BLOCK),
        "v2_inet_tlvs": v2(1, 0x11, INET_BLOCK + tlv(0x04, b"") + tlv(0x20, b"\x01abc")),
        "v2_local": v2(0, 0x00, b""),
        "v2_local_payload": v2(0, 0x11, INET_BLOCK),
        "v2_unspec": v2(1, 0x00, b"any"),
        "v2_unix": v2(1, 0x31, bytes(216)),
        "v2_udp": v2(1, 0x12, INET_BLOCK),
        "v2_tlv_cut": v2(1, 0x11, INET_BLOCK + b"\x04\x00"),
        "v2_oversized": SIGNATURE + bytes([0x21, 0x11, 0x0F, 0xF1]),
        "tls_hello": bytes([0x16, 0x03, 0x01, 0x02, 0x00]),
    }
    for index, (name, data) in enumerate(sorted(seeds.items())):
        write("proxy_header", name, bytes([index % 17]) + data)


def http_request_corpus():
    # The first two bytes are the size limit (little-endian, modulo 4096).
    limit = struct.pack("<H", 1024)
    seeds = {
        "get_metrics": b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
        "lf_alone": b"GET /metrics HTTP/1.0\n\n",
        "blank_lines_first": b"\r\n\r\nGET /m?a=b HTTP/1.1\r\n\r\n",
        "post_body": b"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
        "incomplete": b"GET /metrics HTTP/1.1\r\nHost: x\r\n",
        "no_version": b"GET /metrics\r\n\r\n",
        "two_blanks": b"GET  /metrics HTTP/1.1\r\n\r\n",
        "not_a_token": b"G(T /metrics HTTP/1.1\r\n\r\n",
        "control_in_target": b"GET /met\x01rics HTTP/1.1\r\n\r\n",
        "no_colon": b"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n",
        "folded": b"GET /metrics HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
        "curl": b"GET /metrics HTTP/1.1\r\nHost: localhost:9110\r\nUser-Agent: curl/7.88.1\r\n"
                b"Accept: */*\r\n\r\n",
    }
    for name, data in seeds.items():
        write("http_request", name, limit + data)
    write("http_request", "too_large", struct.pack("<H", 40) + b"GET /metrics HTTP/1.1\r\nX: " +
          b"a" * 64 + b"\r\n\r\n")


def config_file_corpus():
    seeds = {
        "one_route": b"upstream = pop.example.org:995\nupstream-tls = yes\n",
        "two_routes": b"# pop3guard\nca-file = ca.pem\nupstream-tls = yes\nclamd = unix:/run/c\n"
                      b"max-sessions = 7\n[route a]\nlisten = 127.0.0.1:2001\n"
                      b"upstream = a.example:995\n[route b]\nlisten = 127.0.0.1:2002\n"
                      b"upstream = b.example:110\nupstream-starttls = yes\n",
        "flags": b"upstream = h:1\r\nupstream-tls = TRUE\r\ninsecure-upstream = On\r\n",
        "listen_tls": b"listen-tls = \"my cert.pem\" 'my key.pem'\nlisten = 0.0.0.0:995\n",
        "scanner": b"scanner = /usr/bin/scan --stdin \"a b\" # kept\n",
        "errors": b"[route]\nbogus = 1\n--listen = x\n[route a]\nclamd = x\nlisten\n[route a]\n"
                  b"[other x]\n[route " + b"n" * 70 + b"]\n",
        "twice": b"[route a]\nlisten = 1\nlisten = 2\n",
    }
    for name, data in seeds.items():
        write("config_file", name, data)


def clamd_reply_corpus():
    # The reply table of the unit tests, each with its NUL, whole and in pieces.
    replies = [b"stream: OK", b"stream: Eicar-Test-Signature FOUND",
               b"stream: Win.Test(44d88612fea8a8f36de82e1278abb02f:68) FOUND",
               b"INSTREAM size limit exceeded. ERROR", b"stream: Can't allocate memory ERROR",
               b"UNKNOWN COMMAND", b"", b"stream:OK", b"stream: ok", b"stream: OK trailing",
               b"stream: FOUND", b"stream: Two Words FOUND", b"stream: Bad\x01Name FOUND",
               b"1: stream: OK", b"stream: " + b"A" * 300 + b" FOUND",
               b"stream: OK\nstream: OK", b"stream: OK\n"]
    for i, reply in enumerate(replies):
        write("clamd_reply", "reply_%02d" % i, bytes([i % 17]) + reply + b"\x00")
    write("clamd_reply", "trailing", b"\x03stream: OK\x00more")
    write("clamd_reply", "cut", b"\x00stream: O")
    write("clamd_reply", "endless", b"\x10" + b"x" * 4100)


def spamd_reply_corpus():
    headers = (b"X-Spam-Checker-Version: SpamAssassin 4.0.1 (2024-03-25) on vm\r\n"
               b"X-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=1000.0 required=5.0 tests=GTUBE,\r\n"
               b"\tNO_RECEIVED autolearn=disabled version=4.0.1\r\nFrom: a@example.org\r\n\r\n")
    def reply(spam, body, status=b"SPAMD/1.1 0 EX_OK"):
        return (status + b"\r\nContent-length: %d\r\nSpam: " % len(body) + spam + b"\r\n\r\n"
                + body)
    seeds = {
        "spam": reply(b"True ; 1000.0 / 5.0", headers),
        "ham": reply(b"False ; -0.5 / 5.0", b"From: a\r\n\r\n"),
        "empty_body": reply(b"Yes ; 5 / 5", b""),
        "error": b"SPAMD/1.1 76 Bad header line: (Content-Length contains non-numeric bytes)\r\n",
        "lf_only": reply(b"True ; 1 / 5", b"x").replace(b"\r\n", b"\n"),
        "too_long": reply(b"True ; 1 / 5", headers + b"more"),
        "no_spam": b"SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\n\r\n",
        "bad_score": reply(b"True ; 1e3 / 5", b""),
        "long_head": b"SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\nSpam: True ; 1 / 5\r\nX: "
                     + b"f" * 16330 + b"\r\n\r\n",
    }
    for i, (name, data) in enumerate(seeds.items()):
        write("spamd_reply", name, bytes([i * 5 % 17, 64]) + data)


def rspamd_reply_corpus():
    def http(body, status=b"200 OK", extra=b""):
        return (b"HTTP/1.1 " + status + b"\r\nConnection: close\r\n" + extra
                + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    add = (b'{"is_skipped":false,"score":8.0,"required_score":15.0,"action":"add header",'
           b'"symbols":{"POP3GUARD_TEST":{"name":"POP3GUARD_TEST","score":8.0,'
           b'"options":["marker"]}},"milter":{"add_headers":{"X-Test-Added":"from the rule",'
           b'"Content-Type":"text/html","X-Multi":[{"order":0,"value":"one"},"two"]},'
           b'"remove_headers":{"X-Old":0}}}')
    seeds = {
        "add_header": http(add),
        "gtube": http(b'{"is_skipped":true,"score":15.0,"required_score":15.0,"action":"reject",'
                      b'"symbols":{"GTUBE":{"name":"GTUBE","score":0.0}},'
                      b'"messages":{"smtp_message":"Gtube pattern"}}'),
        "subject": http(b'{"score":13,"required_score":15,"action":"rewrite subject",'
                        b'"subject":"[SPAM] caf\\u00e9 =?UTF-8?B?w6k=?="}'),
        "virus": http(b'{"score":20,"required_score":15,"action":"reject","symbols":'
                      b'{"CLAM_VIRUS":{"score":20,"options":["Eicar-Signature"]}}}'),
        "error": http(b'{"error":"Unauthorized"}', b"401 Unauthorized"),
        "to_close": b"HTTP/1.0 200 OK\r\n\r\n" + b'{"score":0,"required_score":15,'
                    b'"action":"no action"}',
        "cut": http(add)[:-20],
        "chunked": http(b"{}", extra=b"Transfer-Encoding: chunked\r\n"),
    }
    for i, (name, data) in enumerate(seeds.items()):
        write("rspamd_reply", name, bytes([i * 5 % 17]) + data)


def spam_fields_corpus():
    message = b"From: a\r\nSubject: s\r\nContent-Type: text/plain\r\n\r\nx"
    blocks = {
        "usual": b"From: a\r\nX-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=1000.0 required=5.0 "
                 b"tests=GTUBE,\r\n\tNO_RECEIVED autolearn=disabled\r\nsubject: s\r\n\r\n",
        "faults": b"X-Spam-A: \x01\r\nX-Spam-B: \xc3\xa9\r\nX-Spam-C: a\rb\r\nX-Spam-D: x\n"
                  b"X-Spam-: x\r\nX-Spam-E: y\r\n \r\nOther: z\r\n\r\n",
        "many": b"".join(b"X-Spam-N%d: 1\r\n" % i for i in range(17)) + b"\r\n",
        "big": b"X-Spam-Big: " + b"b" * 900 + b"\r\n" + (b"X-Spam-Big: " + b"b" * 900 + b"\r\n") * 8,
        "long_line": b"X-Spam-Report: " + b"r" * 984 + b"\r\n",
    }
    messages = [message, b" folded\r\nFrom: a\r\n\r\nx", b"From: a\r\nSubject: s",
                b"X-Spam-Flag: NO\r\nFrom: a\r\n\r\nbody", b"\r\nbody", b""]
    for i, (name, block) in enumerate(blocks.items()):
        for j, m in enumerate(messages[:3] if i else messages):
            write("spam_fields", "%s_%d" % (name, j), struct.pack("<H", len(block)) + block + m)


def decoders_corpus():
    b64 = [b"QUJD\r\n", b"QUJ\r\nDREVG\r\n", b"QU\rJD\r\n", b"QUJD\r\n\r\nREVG\r\n",
           b"QUJD\r\nnot base64\r\nREVG\r\n", b"QUI=REVG\r\n", b"QUI\r\n=\r\nREVG\r\n",
           b"QUFB" * 1024 + b"\r\nQUJD\r\n", b"QUFB" * 1025 + b"!\r\n"]
    for i, text in enumerate(b64):
        write("decoders", "lines_%d" % i, bytes([(i * 7) % 33]) + text)
    bodies = [b"QUJD\r\nREVG", b"QU\r\nJD!!", b"QUI=QUJD", b"QQ==QUI=", b"Q=UJD", b"QUJ"]
    for i, text in enumerate(bodies):
        write("decoders", "body_%d" % i, bytes([0x40 | (i * 5 % 33)]) + text)
    qp = [b"a=3Db=3d", b"soft=\r\nbreak", b"soft= \t\r\nbreak", b"==41", b"=4", b"=  x", b"end="]
    for i, text in enumerate(qp):
        write("decoders", "qp_%d" % i, bytes([0x80 | (i * 3 % 33)]) + text)
    words = [b"=?utf-8?B?QUJD?= =?utf-8?Q?a_b=3D?=", b"x=?iso-8859-1?q?=41?=y",
             b"=?x?B?QUJD?=\r\n =?x?B?REVG?=", b"=?x?X?abc?=", b"=?x?B?QUJD"]
    for i, text in enumerate(words):
        write("decoders", "words_%d" % i, bytes([0xc0]) + text)


def mime_walker_corpus():
    seeds = {
        "multipart": MESSAGE_MIME,
        "base64": b"\x07\x81Content-Type: multipart/mixed; boundary=b\r\n\r\nintro",
        "qp": b"Content-Transfer-Encoding: quoted-printable\r\n\r\nX5O!P%@AP=5B4\\PZX54=\r\n(P^)7CC",
        "attached": b"Content-Type: message/rfc822\r\n\r\nSubject: =?us-ascii?B?QUJD?=\r\n\r\nx",
        "nested": b"Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n"
                  b"Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n"
                  b"Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--b--\r\n--a--\r\n",
    }
    for i, (name, data) in enumerate(seeds.items()):
        write("mime_walker", name, data if name == "base64" else bytes([i * 11, 2 * i]) + data)


def capability_filter_corpus():
    # seed, then batches: count, (kind, status line, lines: count, (end, line)...)...
    write("capability_filter", "capa", bytes([5, 0, 0, 200, 0, 4, 0, 0, 1, 2, 0, 3, 0, 7]))
    write("capability_filter", "pipelined", bytes([9, 3, 0, 6, 0, 0, 1, 8, 3, 1, 0, 1, 0, 4, 0, 8]))
    write("capability_filter", "capa_lower", bytes([0, 0, 1, 7, 5, 0, 0, 1, 4, 0, 20, 1, 1]))


def command_watcher_corpus():
    seeds = [b"STLS\r\n", b"CAPA\r\nSTLS\r\nUSER a\r\n", b"stls\n", b"STLS x\r\nSTLSX\r\n",
             b"ST", b"AUTH PLAIN\r\nAGFsaWNlAHNlY3JldA==\r\n", b"STLS" + b"x" * 1100 + b"\r\n",
             b"\r" * 70 + b"STLS\r\n", b" STLS\r\n"]
    for i, data in enumerate(seeds):
        write("command_watcher", "lines_%d" % i, bytes([i * 29 % 256]) + data)


if __name__ == "__main__":
    detect_corpus()
    session_corpus()
    transforms_corpus()
    traffic_records_corpus()
    proxy_header_corpus()
    http_request_corpus()
    config_file_corpus()
    clamd_reply_corpus()
    spamd_reply_corpus()
    rspamd_reply_corpus()
    spam_fields_corpus()
    decoders_corpus()
    mime_walker_corpus()
    capability_filter_corpus()
    command_watcher_corpus()
