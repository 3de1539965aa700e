"""The appliance's log mailbox of a shell recording (zvappliance/recording.py):
records told apart by their first byte, the output kept whole and answered
only as its length and digest, bad records named as such."""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from harness import FIXED, Appliance, address  # noqa: E402
from test_behaviour import login  # noqa: E402
from zvappliance import recording  # noqa: E402


class Records(unittest.TestCase):
    def test_record_kinds(self):
        cases = [
            (b"Dx", {"kind": "D", "length": 2}),
            (b"D" + b"o" * 8192, {"kind": "D", "length": 8193}),
            (b"D" + b"o" * 8193, {"kind": "bad", "length": 8194}),
            (b"D", {"kind": "bad", "length": 1}),
            (b"", {"kind": "bad", "length": 0}),
            (b"Xabc", {"kind": "bad", "length": 4}),
            (b"Wcolumns=80;lines=25", {"kind": "W", "length": 20, "text": "columns=80;lines=25",
                                       "columns": 80, "lines": 25}),
            (b"Wlines=25;columns=132", {"kind": "W", "length": 21, "text": "lines=25;columns=132",
                                        "columns": 132, "lines": 25}),
            (b"Wcolumns=80", {"kind": "bad", "length": 11}),
            (b"Wcolumns=80;lines=-1", {"kind": "bad", "length": 20}),
        ]
        for payload, fields in cases:
            with self.subTest(payload=payload[:24]):
                self.assertEqual(recording.parse_record(payload), fields)

    def test_output_is_joined_in_order_and_searched(self):
        r = recording.Recording("log")
        r.add(b"Dhello ", False)
        r.add(b"Wcolumns=80;lines=25", False)
        r.add(b"Q-not-output", False)
        r.add(b"Dworld\xff", True)
        summary = r.summary(find="o w")
        self.assertEqual([(e["kind"], e["length"], e["loggable"]) for e in summary["records"]],
                         [("D", 7, False), ("W", 20, False), ("bad", 12, False), ("D", 7, True)])
        self.assertEqual(summary["output_length"], 12)
        self.assertEqual(summary["output_sha256"], hashlib.sha256(b"hello world\xff").hexdigest())
        self.assertTrue(summary["found"])
        self.assertFalse(r.summary(find="Wcolumns")["found"])
        self.assertNotIn("found", r.summary())


class LogMailbox(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED, "--session-key", "SESSIONKEY1")
        self.peer = login(self, self.app)

    def tearDown(self):
        self.peer.close()
        self.app.close()

    def test_records_arrive_as_events_without_their_bytes(self):
        log = self.app.ok("log_mailbox", name="log")["address"]
        output = bytes(range(256)) * 40
        self.peer.frame(address(log), b"D" + output[:8192], flags=0)
        self.peer.frame(address(log), b"D" + output[8192:], flags=0)
        self.peer.frame(address(log), b"Wcolumns=80;lines=25", flags=0)
        size = self.app.wait("log_record", mailbox="log", kind="W")["match"]
        self.assertEqual((size["columns"], size["lines"], size["loggable"]), (80, 25, False))
        events = self.app.ok("events", event="log_record")["events"]
        self.assertEqual([(e["kind"], e["length"]) for e in events], [("D", 8193), ("D", 2049), ("W", 20)])
        self.assertTrue(all("hex" not in e and "payload" not in e for e in events))
        summary = self.app.ok("log_recording", name="log", find="\x00\x01\x02")
        self.assertEqual((summary["output_length"], summary["output_sha256"], summary["found"]),
                         (len(output), hashlib.sha256(output).hexdigest(), True))

    def test_unknown_and_duplicate_names_are_refused(self):
        self.app.ok("log_mailbox", name="log")
        for cmd, name in (("log_mailbox", "log"), ("log_recording", "other")):
            with self.subTest(cmd=cmd):
                answer = self.app.call(cmd, name=name)
                self.assertFalse(answer["ok"], answer)


if __name__ == "__main__":
    unittest.main()
