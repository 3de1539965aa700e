"""What a customer client's session needs beyond the handshake
(zvappliance/customer.py): the end-of-session message, the gateway key
coming back, the run mode's own end and the web host's locale list."""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance, Peer  # noqa: E402
from test_behaviour import EOF_, GSKEY, login, login_with_key, observe_frame  # noqa: E402

END = ("SupportDesk\naction=TerminateSession;gskey=%s" % GSKEY).encode()


def refusal(app, key):
    peer = Peer(app)
    try:
        peer.upgrade()
        peer.line()
        peer.send(b"good\nsessionKey=%s\n" % key.encode())
        return peer.line()
    finally:
        peer.close()


class CustomerSession(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED, "--session-key", "SESSIONKEY1")

    def tearDown(self):
        self.app.close()

    def test_end_message_then_both_keys_refused(self):
        peer = login(self, self.app)
        answer = {}
        ender = threading.Thread(target=lambda: answer.update(self.app.ok("end_session")))
        ender.start()
        try:
            got = observe_frame(peer, timeout=5)
            self.assertEqual(got[2], END)
        finally:
            peer.close()  # the client closes its link: the appliance stops waiting
        ender.join(15)
        self.assertEqual(answer.get("session"), 1)
        self.assertTrue(self.app.wait("session_end", session=1)["ok"])
        for key in ("SESSIONKEY1", GSKEY):
            with self.subTest(key=key):
                self.assertEqual(refusal(self.app, key), b"1 The session has ended\n")

    def test_gateway_key_before_any_session_is_refused(self):
        self.assertEqual(refusal(self.app, GSKEY), b"1 Invalid session key\n")

    def test_gateway_key_comes_back_other_keys_do_not(self):
        first = login(self, self.app)
        try:
            again = login_with_key(self, self.app, GSKEY)
            again.close()
            self.assertEqual(refusal(self.app, "SOMETHING-ELSE"), b"1 Invalid session key\n")
        finally:
            first.close()

    def test_locale_list(self):
        peer = Peer(self.app)
        try:
            status, fields = peer.http("GET", "/get_locale_list", [("Connection", "close")])
            self.assertEqual(status, 200)
            body = peer.read_exact(int(fields["content-length"]))
            self.assertEqual(body, b"0 Successful\nen-us\nde-de\nfr-fr\nja-jp\n")
        finally:
            peer.close()
        # A list of its own, control bytes and all, then the built-in one again.
        self.app.ok("set", locales=["en-us", "x\x1b[2Jy"])
        peer = Peer(self.app)
        try:
            status, fields = peer.http("GET", "/get_locale_list", [("Connection", "close")])
            self.assertEqual(status, 200)
            body = peer.read_exact(int(fields["content-length"]))
            self.assertEqual(body, b"0 Successful\nen-us\nx\x1b[2Jy\n")
        finally:
            peer.close()
        self.app.ok("set", locales=None)

    def test_translation_file(self):
        import base64
        self.app.ok("set", rdf={"locale": "fr-fr", "texts": {"Yes": "Oui"}})
        peer = Peer(self.app)
        try:
            status, fields = peer.http("GET", "/get_rdf?product=sdcust&locale=fr-fr", [("Connection", "close")])
            self.assertEqual(status, 200)
            body = peer.read_exact(int(fields["content-length"]))
        finally:
            peer.close()
        self.assertTrue(body.startswith(b"0 Successful\n"))
        data = base64.b64decode(b"".join(body.split(b"\n")[1:]))
        # Written by hand from the file layout: magic, header number, the
        # translations, the (empty) specifiers, the settings.
        golden = bytes.fromhex(
            "5a524446" "800001"
            "9127" "86" "8700000001" "88" "910489596573" "00" "8a" "8b0001" "8c" "8d00000000" "9101" "8e" "00"
            "8f00000000" "910490" "4f7569" "00"
            "9103" "94" "950000"
            "9116" "99" "9a01" "9b" "91079c" "6c6f63616c65" "00" "91069d" "66722d6672" "00")
        self.assertEqual(data, golden)


    def test_session_keys_from_the_environment(self):
        # As the run command gives its key: never on a command line.
        keys = "ENVKEY-1\nENVKEY-2\n"
        app = Appliance(*FIXED, env=dict(os.environ, ZV_APPLIANCE_SESSION_KEYS=keys))
        try:
            with open("/proc/%d/cmdline" % app.proc.pid, "rb") as f:
                self.assertNotIn(b"ENVKEY", f.read())
            for key in ("ENVKEY-1", "ENVKEY-2"):
                with self.subTest(key=key):
                    login_with_key(self, app, key).close()
            # Named keys only: any other is refused, as with --session-key.
            for key in ("ENVKEY", "ENVKEY-12", "SOMETHING-ELSE"):
                with self.subTest(key=key):
                    self.assertEqual(refusal(app, key), b"1 Invalid session key\n")
        finally:
            app.close()
        # Beside --session-key, both are accepted.
        app = Appliance(*FIXED, "--session-key", "SESSIONKEY1", env=dict(os.environ, ZV_APPLIANCE_SESSION_KEYS="ENVKEY-3"))
        try:
            login_with_key(self, app, "SESSIONKEY1").close()
            login_with_key(self, app, "ENVKEY-3").close()
        finally:
            app.close()

    def test_a_session_ends_by_itself(self):
        app = Appliance(*FIXED, "--session-key", "SESSIONKEY1", "--end-session-after", "0.5")
        try:
            peer = login(self, app)
            try:
                self.assertEqual(observe_frame(peer, timeout=10)[2], END)
                # Without an answer the link is dropped within 5 s.
                self.assertEqual(observe_frame(peer, timeout=10), EOF_)
            finally:
                peer.close()
        finally:
            app.close()

    def test_the_end_of_its_input_ends_the_session_first(self):
        # As the run command's appliance, whose input is the script's pipe.
        app = Appliance(*FIXED, "--session-key", "SESSIONKEY1", "--end-sessions-at-exit")
        try:
            peer = login(self, app)
            try:
                app.proc.stdin.close()
                self.assertEqual(observe_frame(peer, timeout=10)[2], END)
            finally:
                peer.close()  # the client closes its link: the appliance stops waiting
            self.assertEqual(app.proc.wait(30), 0)
        finally:
            app.close()


if __name__ == "__main__":
    unittest.main()
