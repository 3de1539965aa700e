"""The update offer: what a client that asks for an update is sent, and that
the installer's signature is a detached CMS signature that openssl accepts
against the appliance's code-signing CA only."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance, Peer  # noqa: E402

SCRIPT = "#!/bin/sh\necho installed\nexit 0\n"


def ask_for_update(app, token=""):
    """The client's side up to the end of the stream: (lines, data)."""
    peer = Peer(app)
    try:
        assert peer.upgrade()[0] == 101
        peer.line()  # the version line
        peer.send(b"need update\n" + token.encode() + b"\nlinux64-x86-headless\n")
        lines = [peer.line().rstrip(b"\n").decode("latin-1") for _ in range(4)]
        data = peer.buf
        peer.buf = b""
        try:
            while True:
                peer._fill()
        except (EOFError, OSError):
            pass
        return lines, data + peer.buf
    finally:
        peer.close()


def split_signed(data):
    assert data[-8:] == b"ZVCMSSIG", data[-16:]
    (size,) = struct.unpack(">Q", data[-16:-8])
    return data[:-16 - size], data[-16 - size:-16]


def openssl_verifies(payload, sig, ca):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "content"), "wb") as f:
            f.write(payload)
        with open(os.path.join(d, "sig.der"), "wb") as f:
            f.write(sig)
        done = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", d + "/sig.der",
                               "-content", d + "/content", "-CAfile", ca, "-purpose", "any", "-out", os.devnull],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return done.returncode == 0


class UpdateOffer(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED)
        self.addCleanup(self.app.close)

    def test_without_offer_the_handshake_ends(self):
        lines, data = None, None
        peer = Peer(self.app)
        try:
            self.assertEqual(peer.upgrade()[0], 101)
            peer.line()
            peer.send(b"need update\n\nlinux64-x86-headless\n")
            with self.assertRaises((EOFError, OSError)):
                peer.line()
        finally:
            peer.close()
        self.assertIsNone(lines)
        self.assertIsNone(data)

    def test_signed_offer(self):
        answer = self.app.ok("offer_update", name="setup.sh", content=SCRIPT, args="--quiet --x")
        ca = answer["codesign_ca"]
        lines, data = ask_for_update(self.app, token="tok-1")
        self.assertEqual(lines, ["setup.sh", str(len(data)), "--quiet --x", "data follows"])
        self.assertEqual(str(answer["bytes"]), lines[1])
        payload, sig = split_signed(data)
        self.assertEqual(payload, SCRIPT.encode())
        self.assertTrue(openssl_verifies(payload, sig, ca))
        event = self.app.wait("update_sent")
        self.assertEqual(event["match"]["token"], "tok-1")
        self.assertEqual(event["match"]["platform"], "linux64-x86-headless")

    def test_refused_signatures_and_skewed_sizes(self):
        ca = self.app.ok("offer_update", content=SCRIPT)["codesign_ca"]
        for signer in ("other", "expired"):
            with self.subTest(signer=signer):
                self.app.ok("offer_update", content=SCRIPT, signer=signer)
                lines, data = ask_for_update(self.app)
                payload, sig = split_signed(data)
                self.assertEqual(payload, SCRIPT.encode())
                self.assertFalse(openssl_verifies(payload, sig, ca))
        self.app.ok("offer_update", content=SCRIPT, signer="none", size_delta=5)
        lines, data = ask_for_update(self.app)
        self.assertEqual(data, SCRIPT.encode())
        self.assertEqual(lines[1], str(len(SCRIPT) + 5))
        self.app.ok("offer_update", content=SCRIPT, size="abc", marker="no data")
        lines, _ = ask_for_update(self.app)
        self.assertEqual(lines[1:], ["abc", "", "no data"])
        self.app.ok("offer_update", clear=True)


if __name__ == "__main__":
    if shutil.which("openssl") is None:
        sys.exit("the openssl tool is needed")
    unittest.main()
