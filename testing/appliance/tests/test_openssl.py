"""The TLS front as another TLS client sees it: openssl s_client, verifying
the appliance's certificate against the CA it wrote, asks "/ns" and "/np"."""

import os
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance  # noqa: E402


def s_client(app, request, until, timeout=20.0):
    """What s_client printed up to the first occurrence of until (bounded)."""
    proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % app.port, "-servername", "localhost",
                             "-CAfile", app.cacert, "-verify_return_error", "-verify_hostname", "localhost",
                             "-quiet"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = b""
    try:
        proc.stdin.write(request)
        proc.stdin.flush()
        deadline = time.monotonic() + timeout
        fd = proc.stdout.fileno()
        while until not in out:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            out += chunk
    finally:
        proc.kill()
        proc.wait(10)
        proc.stdin.close()
        proc.stdout.close()
    return out


@unittest.skipIf(shutil.which("openssl") is None, "no openssl tool")
class OpensslClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(*FIXED)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def test_application_switch(self):
        out = s_client(self.app, b"GET /ns HTTP/1.1\r\nHost: localhost\r\nX-Ns-Company: demo_company\r\n"
                                 b"Connection: upgrade\r\nUpgrade: palvero support desk customer\r\n\r\n",
                       b"linux64-x86-headless=99999\n")
        self.assertIn(b"HTTP/1.1 101 Switching Protocols\r\n", out)
        self.assertIn(b"Upgrade: palvero support desk customer\r\n", out)
        # then the gateway handshake's first line on the same connection
        self.assertIn(b"\r\n\r\n9.9.9;99999;2026-12-01;|linux64-x86-headless=99999\n", out)

    def test_connection_test(self):
        out = s_client(self.app, b"HEAD /np HTTP/1.1\r\nHost: localhost\r\nX-Ns-Company: demo_company\r\n"
                                 b"Connection: close\r\nX-Request-Id: 123456\r\n\r\n", b"\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n") or b"\nHTTP/1.1 200 OK\r\n" in out, out)
        self.assertIn(b"X-Request-Id: 123456\r\n", out)

    def test_slower_reconnects_asked(self):
        self.app.ok("http_status", path="/ns", status=429)
        out = s_client(self.app, b"GET /ns HTTP/1.1\r\nHost: localhost\r\nConnection: upgrade\r\n"
                                 b"Upgrade: x\r\n\r\n", b"\r\n\r\n")
        self.assertIn(b"HTTP/1.1 429 Too Many Requests\r\n", out)


if __name__ == "__main__":
    unittest.main()
