"""What the scanner tests share: messages that carry the signatures, and
reading what pop3guard logged about its checks."""

import re

from harness import maildir

CUSTOM_PATTERN = b"pop3guard-e2e-custom-signature-7f3a"
TEST_STRING_SIGNATURE = "Pop3e2e.TestString.UNOFFICIAL"
CUSTOM_SIGNATURE = "Pop3e2e.Custom.UNOFFICIAL"


def clamd_signatures():
    """The database the tests give clamd: the antivirus test string and one
    custom signature."""
    return {"Pop3e2e.TestString": maildir.antivirus_test_string(),
            "Pop3e2e.Custom": CUSTOM_PATTERN}


def clean_message():
    return maildir.simple_message("plain", [b"Hello,", b"this is a plain message.", b"Bye"])


def test_string_message():
    return maildir.simple_message(
        "with the test string", [b"before", maildir.antivirus_test_string(), b"after"])


def custom_message():
    return maildir.simple_message("custom", [b"a line", b"xx " + CUSTOM_PATTERN + b" yy",
                                             b"..a dot line", b"end"])


def subject_test_string_message():
    """The test string in the Subject (and nowhere else)."""
    return maildir.simple_message("carrying " + maildir.antivirus_test_string().decode(),
                                  [b"nothing else here"])


def check_lines(log):
    return [line for line in log.splitlines() if "check: " in line]


def assert_log_has_no_content(case, log, messages):
    """No line of the log shows a message's text."""
    for m in messages:
        for line in m.split(b"\r\n"):
            if len(line) >= 12 and not line.startswith((b"From:", b"To:", b"Date:",
                                                        b"Message-ID:")):
                case.assertNotIn(line.decode("latin-1"), log)
    case.assertNotIn(maildir.antivirus_test_string().decode(), log)
    case.assertNotIn(CUSTOM_PATTERN.decode(), log)


def server_count(case):
    """Messages in the mailbox, asked of Dovecot directly."""
    with case.direct_session() as c:
        status = c.command("STAT")
        c.quit()
    m = re.match(rb"\+OK (\d+) ", status)
    case.assertIsNotNone(m, status)
    return int(m.group(1))
