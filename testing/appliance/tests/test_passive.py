"""The appliance's side of a passive pinned client: the frames and request
texts against bytes written by hand, and one exchange with a stand-in
listener of the test's own (a TLS client over an accepted socket)."""

import os
import socket
import ssl
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from zvappliance import escaped, front, passive  # noqa: E402


class Frames(unittest.TestCase):
    def test_frame_golden(self):
        self.assertEqual(passive.frame(b"pinned:1"), b"msg:\x08\x00\x00\x00pinned:1")
        self.assertEqual(passive.frame(b""), b"msg:\x00\x00\x00\x00")

    def test_request_golden(self):
        self.assertEqual(passive.request_payload({"action": "ConnectNow"}), b"action=ConnectNow")
        self.assertEqual(passive.request_payload({"action": "SpawnSession", "details": "a;b"}),
                         b"action=SpawnSession;spawnSessionDetails=a\\;b")
        self.assertEqual(passive.request_payload({}), b"")
        self.assertEqual(passive.request_payload({"payload": "x\xff"}), b"x\xff")


class FakeAppliance:
    def __init__(self, workdir):
        self.workdir = workdir
        self.certificates = front.write_certificates(workdir)


class Exchange(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.appliance = FakeAppliance(self.dir.name)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.seen = {}

    def tearDown(self):
        self.listener.close()
        self.dir.cleanup()

    def stand_in(self, trust_own):
        raw, _ = self.listener.accept()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.appliance.certificates[0])
        if not trust_own:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.load_default_certs()
        try:
            tls = context.wrap_socket(raw, server_hostname="localhost")
        except ssl.SSLError:
            raw.close()
            return
        tls.sendall(passive.frame(b"pinned:1"))
        tls.sendall(passive.frame(escaped.map_to_text({"authKey": "K", "disabled": "0"}).encode()))
        self.seen["request"] = passive.read_frame(tls)
        tls.sendall(passive.frame(b"success=1"))
        tls.close()

    def run_exchange(self, trust_own, r):
        t = threading.Thread(target=self.stand_in, args=(trust_own,))
        t.start()
        result = passive.connect(self.appliance, dict(r, port=self.port))
        t.join(30)
        return result

    def test_connect_now(self):
        result = self.run_exchange(True, {"action": "ConnectNow"})
        self.assertEqual(result["handshake"], "ok")
        self.assertIs(result["nodelay"], True)
        self.assertEqual(result["received"], ["pinned:1"])
        self.assertEqual(result["info"], {"authKey": "K", "disabled": "0"})
        self.assertEqual(result["reply"], {"success": "1"})
        self.assertEqual(self.seen["request"], b"action=ConnectNow")

    def test_refused_certificate_gets_no_reply(self):
        result = self.run_exchange(False, {"action": "ConnectNow"})
        self.assertNotIn("reply", result)
        self.assertEqual(result["received"], [])


if __name__ == "__main__":
    unittest.main()
