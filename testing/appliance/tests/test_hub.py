"""The hub: frames between two client routers linked to the appliance pass
through it unchanged but for the TTL, control messages included, so the two
routers' own send windows and acknowledgements work end to end."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance, Peer, golden  # noqa: E402
from test_behaviour import GSKEY, SILENT, login, observe_frame  # noqa: E402


def login_as(test, app, router):
    """A second client: the same login with another router ID."""
    peer = Peer(app)
    status, _ = peer.upgrade()
    test.assertEqual(status, 101)
    gateway = golden("gateway_handshake.txt")
    for i, (direction, kind, _addr, data) in enumerate(gateway + golden("link_handshake.txt")):
        if direction == "C":
            peer.send(b"%d\n" % router if data == b"1500\n" else data)
        elif kind == "line":
            line = peer.line()
            # The gateway's lines carry this session's own numbers and addresses.
            if i >= len(gateway):
                test.assertEqual(line, data)
        else:
            test.assertEqual(peer.read_exact(len(data)), data)
    peer.node = 1
    peer.router = router
    return peer


class Hub(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED, "--session-key", "SESSIONKEY1")
        self.a = login(self, self.app)
        self.b = login_as(self, self.app, 1600)
        self.assertTrue(self.app.wait("link_up", peer_router=1600)["ok"])

    def tearDown(self):
        self.a.close()
        self.b.close()
        self.app.close()

    def test_frames_pass_both_ways_unchanged_but_for_the_ttl(self):
        cases = [
            (self.a, self.b, (1, 1600, 2051), b"p2p.remote.3.1:1500:2048", 41, 1),
            (self.b, self.a, (1, 1500, 2048), b"0123456789" * 200, 42, 0),
            (self.b, self.a, (1, 1500, 1), b"RA|16576|41", 0, 1),
        ]
        for sender, receiver, dst, payload, key, flags in cases:
            with self.subTest(payload=payload[:24]):
                sender.frame(dst, payload, key=key, flags=flags)
                _, fields, got = receiver.read_app_frame(skip_control=False)
                self.assertEqual(fields[1:], (1, sender.router) + dst + (key, flags, 4))
                self.assertEqual(got, payload)
        hub = self.app.ok("events", event="hub")["events"]
        self.assertEqual(len(hub), 3)
        # Counted and matched on the appliance's side.
        self.assertEqual(self.app.ok("events", event="hub", count=True)["count"], 3)
        for dst, count in (("1:1500:2048", 1), ("1:1500:1", 1), ("1:1600:2051", 1), ("1:1600:2048", 0)):
            with self.subTest(dst=dst):
                self.assertEqual(self.app.ok("events", event="hub", match={"dst": dst})["events"],
                                 [e for e in hub if e["dst"] == dst])
                self.assertEqual(self.app.ok("events", event="hub", match={"dst": dst}, count=True)["count"], count)
        self.assertEqual(self.app.ok("events", event="control_out", payload="RA|16576|41")["events"], [])

    def test_order_is_kept_and_the_hub_acknowledges_nothing(self):
        for i in range(40):
            self.a.frame((1, 1600, 2051), b"%04d" % i + b"x" * 1000, key=5)
        for i in range(40):
            _, fields, got = self.b.read_app_frame()
            self.assertEqual(got[:4], b"%04d" % i)
        # 40 frames pass 16383 bytes: no "RA" from the appliance to the sender.
        self.assertEqual(observe_frame(self.a, timeout=0.5), SILENT)

    def test_expired_ttl_and_unknown_routers(self):
        self.a.frame((1, 1600, 2051), b"late", ttl=1)
        self.a.frame((1, 1700, 5), b"x\n")
        _, fields, got = self.a.read_frame()
        self.assertEqual(got, b"NAK|1:1700:5")
        self.assertEqual(observe_frame(self.b, timeout=0.5), SILENT)
        dropped = self.app.ok("events", event="dropped")["events"]
        self.assertEqual([e.get("reason") for e in dropped], ["ttl", "no route"])

    def test_the_director_names_the_member_behind_a_router(self):
        cases = [("1:1500:0", "1"), ("1:1600:7", "2"), ("1:1700:0", ""), ("2:1500:0", ""), ("junk", "")]
        for their, number in cases:
            with self.subTest(their=their):
                text = "Director\naction=GetMasterGSNumberForAddress;gskey=%s;their_address=%s;responseAddress=1:1600:2051"
                self.b.frame((1, 4096, 16), (text % (GSKEY, their)).encode())
                _, fields, got = self.b.read_app_frame()
                self.assertEqual(fields[3:6], (1, 1600, 2051))
                values = dict(item.split("=", 1) for item in got.decode().split("\n", 1)[1].split(";"))
                self.assertEqual(values["action"], "GotMasterGSNumberForAddress")
                self.assertEqual(values.get("their_master_gsnumber", ""), number)

    def test_a_closed_link_is_no_route(self):
        self.b.close()
        self.assertTrue(self.app.wait("link_down")["ok"])
        self.a.frame((1, 1600, 2051), b"x\n")
        _, fields, got = self.a.read_frame()
        self.assertEqual(got, b"NAK|1:1600:2051")


if __name__ == "__main__":
    unittest.main()
