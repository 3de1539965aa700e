"""Test helpers: the appliance as a child process driven through its
standard input and output, a scripted client peer written from the golden
transcripts, and the transcripts' reader. Every wait is bounded."""

import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GOLDEN = os.path.join(ROOT, "golden")
SCRIPT = os.path.join(ROOT, "appliance.py")

FIXED = ["--gskey", "0123456789abcdef0123456789abcdef", "--server-time-ms", "1798675200000",
         "--version", "9.9.9;99999;2026-12-01;", "--patch", "linux64-x86-headless=99999",
         "--ping-interval", "0"]


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def golden(name):
    """Records of a transcript: (direction, kind, address, bytes). kind is
    "line" (text + line feed), "raw" (bytes alone) or "payload" (one
    mailbox payload to address)."""
    records = []
    with open(os.path.join(GOLDEN, name), encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            tag, rest = line[:2], line[3:]
            if tag in ("S:", "C:"):
                records.append((tag[0], "line", None, unescape(rest) + b"\n"))
            elif tag in ("S!", "C!"):
                records.append((tag[0], "raw", None, unescape(rest)))
            elif tag in ("S>", "C>"):
                address, _, payload = rest.partition(" ")
                records.append((tag[0], "payload", address, unescape(payload)))
            else:
                raise ValueError("bad golden line %r" % line)
    return records


def golden_frame(name):
    data = b""
    with open(os.path.join(GOLDEN, name)) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split()
            offset = int(fields[0])
            assert offset == len(data), (offset, len(data))
            data += bytes(int(b, 16) for b in fields[1:5])
    return data


class Appliance:
    def __init__(self, *args, timeout=30.0, env=None):
        self.proc = subprocess.Popen([sys.executable, SCRIPT] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.buffer = b""
        line = self._line(timeout)
        self.info = json.loads(line)
        if "port" not in self.info:
            raise RuntimeError("the appliance did not start: %s" % line)
        self.port = self.info["port"]
        self.cacert = self.info["cacert"]
        self.next_id = 0

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no line from the appliance")
            ready, _, _ = select.select([fd], [], [], remaining)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise EOFError("the appliance ended: %s" % self.proc.stderr.read().decode(errors="replace"))
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def call(self, cmd, timeout=30.0, **fields):
        self.next_id += 1
        request = dict(fields, cmd=cmd, id=self.next_id)
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()
        while True:
            answer = json.loads(self._line(timeout))
            if answer.get("id") == self.next_id:
                return answer

    def ok(self, cmd, **fields):
        answer = self.call(cmd, **fields)
        if not answer.get("ok"):
            raise AssertionError("%s failed: %s" % (cmd, answer.get("error")))
        return answer

    def wait(self, event, timeout_ms=10000, **match):
        return self.call("wait", event=event, timeout_ms=timeout_ms, match=match, timeout=timeout_ms / 1000 + 10)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


HEADER = struct.Struct("<9I")


class Peer:
    """A scripted client: TLS to the appliance, then lines, then frames."""

    def __init__(self, appliance, timeout=10.0):
        context = ssl.create_default_context(cafile=appliance.cacert)
        raw = socket.create_connection(("127.0.0.1", appliance.port), timeout=timeout)
        self.sock = context.wrap_socket(raw, server_hostname="localhost")
        self.sock.settimeout(timeout)
        self.buf = b""
        self.node = 0
        self.router = 1500

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the appliance closed the connection")
        self.buf += data

    def read_until(self, marker):
        while marker not in self.buf:
            self._fill()
        i = self.buf.index(marker) + len(marker)
        data, self.buf = self.buf[:i], self.buf[i:]
        return data

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def line(self):
        return self.read_until(b"\n")

    def http(self, method, path, headers):
        text = "%s %s HTTP/1.1\r\nHost: localhost\r\n" % (method, path)
        for name, value in headers:
            text += "%s: %s\r\n" % (name, value)
        self.send((text + "\r\n").encode())
        head = self.read_until(b"\r\n\r\n").decode("latin-1")
        status = int(head.split(" ")[1])
        fields = {}
        for line in head.split("\r\n")[1:]:
            if ":" in line:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
        return status, fields

    def upgrade(self):
        return self.http("GET", "/ns", [("X-Ns-Company", "demo_company"), ("Connection", "upgrade"),
                                        ("Upgrade", "palvero support desk customer")])

    def frame(self, dst, payload, key=7, flags=1, ttl=5, src=None):
        node, router = src if src else (self.node, self.router)
        header = HEADER.pack(36 + len(payload), node, router, dst[0], dst[1], dst[2], key, flags, ttl)
        self.send(header + payload)

    def read_frame(self):
        header = self.read_exact(36)
        fields = HEADER.unpack(header)
        return header, fields, self.read_exact(fields[0] - 36)

    def read_app_frame(self, skip_control=True):
        """The next frame that is not a control message for this router
        (PING is answered with PONG)."""
        while True:
            header, fields, payload = self.read_frame()
            if fields[5] == 1 and skip_control:
                if payload == b"PING":
                    self.frame((fields[1], fields[2], 1), b"PONG", key=0)
                continue
            return header, fields, payload

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def address(text):
    return tuple(int(x) for x in text.split(":"))
