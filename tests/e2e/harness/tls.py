"""A self-signed certificate for the TLS tests, made with `openssl req`:
valid for the name localhost only, and its own CA."""

import os
import subprocess


def make_self_signed(folder, name="server", subject_alt_name="DNS:localhost"):
    """Writes NAME-cert.pem and NAME-key.pem into `folder` (readable by
    everyone, for servers that drop privileges); answers (cert, key). The
    certificate is valid for `subject_alt_name` ("IP:192.0.2.7", ...)."""
    cert = os.path.join(folder, name + "-cert.pem")
    key = os.path.join(folder, name + "-key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=" + subject_alt_name],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    for path in (cert, key):
        os.chmod(path, 0o644)
    return cert, key
