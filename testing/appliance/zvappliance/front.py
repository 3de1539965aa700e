"""The TLS front: a test CA and a server certificate written with the openssl
tool, the TLS listener, and the HTTP exchange that opens each connection:
GET "/ns" switches the connection to the named application (101), HEAD
"/np" is the connection test that echoes "X-Request-Id".
"""

import os
import shutil
import socket
import ssl
import subprocess
import time

from .conn import Conn, Closed, Timeout

REQUEST_TIMEOUT = 30.0
HANDSHAKE_TIMEOUT = 30.0
REASONS = {101: "Switching Protocols", 200: "OK", 400: "Bad Request", 404: "Not Found",
           429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable"}


def write_certificates(directory, names=()):
    """A test CA and a server certificate for localhost, 127.0.0.1 and the
    further DNS names given, signed by it; returns (ca.pem, ca.der,
    server.pem, server.key)."""
    openssl = shutil.which("openssl")
    if openssl is None:
        raise RuntimeError("the openssl tool is needed to write the test CA")
    d = directory
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        done = subprocess.run([openssl] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=60)
        if done.returncode != 0:
            raise RuntimeError("openssl %s failed: %s" % (args[0], done.stdout.decode(errors="replace")))

    with open(os.path.join(d, "server.ext"), "w") as f:
        alt = "".join(",DNS:" + n for n in names)
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1%s\nextendedKeyUsage=serverAuth\n" % alt)
    run("req", "-x509", *ec, "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "30",
        "-subj", "/CN=ZvTestApplianceCA", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("x509", "-in", d + "/ca.pem", "-outform", "DER", "-out", d + "/ca.der")
    run("req", *ec, "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost")
    run("x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
        "-CAcreateserial", "-out", d + "/server.pem", "-days", "30", "-extfile", d + "/server.ext")
    return d + "/ca.pem", d + "/ca.der", d + "/server.pem", d + "/server.key"


def server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def listen(port=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(16)
    sock.settimeout(0.5)
    return sock


def no_delay(raw):
    """Small writes go out at once: with Nagle and the peer's delayed
    acknowledgement every short exchange would wait tens of milliseconds."""
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def tls_accept(context, raw):
    no_delay(raw)
    raw.settimeout(HANDSHAKE_TIMEOUT)
    tls = context.wrap_socket(raw, server_side=True)
    return tls


class Request:
    def __init__(self, method, path, version, headers):
        self.method = method
        self.path = path
        self.version = version
        self.headers = headers  # lower-case name -> value

    def header(self, name):
        return self.headers.get(name.lower(), "")

    def as_dict(self):
        return {"method": self.method, "path": self.path, "version": self.version, "headers": dict(self.headers)}


def read_request(conn):
    """The request line and headers, up to the empty line (CRLF or LF)."""
    deadline = time.monotonic() + REQUEST_TIMEOUT
    lines = []
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise Timeout("no whole request within %.0f s" % REQUEST_TIMEOUT)
        line = conn.read_line(remaining, limit=8192).decode("latin-1")
        if not line:
            break
        lines.append(line)
        if len(lines) > 100:
            raise Closed("too many header lines")
    if not lines:
        raise Closed("empty request")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise Closed("bad request line %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Request(parts[0], parts[1], parts[2], headers)


def response(status, headers=()):
    text = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
    for name, value in headers:
        text += "%s: %s\r\n" % (name, value)
    return (text + "\r\n").encode("latin-1")


__all__ = ["write_certificates", "server_context", "listen", "no_delay", "tls_accept", "read_request", "response",
           "Conn", "Closed", "Timeout"]
