"""The appliance's file offers (zvappliance/fileoffers.py): the client's
"OfferFiles" becomes "FilesOffered" for the members it addresses, and a
representative's offer reaches the client, against the texts of
golden/file_offers.txt."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

from harness import FIXED, Appliance  # noqa: E402
from test_behaviour import GSKEY, login  # noqa: E402
from zvappliance import escaped, fileoffers  # noqa: E402

BRAIN = (1, 4096, 16)


def golden():
    records = {}
    with open(os.path.join(os.path.dirname(HERE), "golden", "file_offers.txt"), encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, _, text = line.partition(" ")
            records[name] = text.encode("latin-1").decode("unicode_escape").encode("latin-1")
    return records


G = golden()


class Records(unittest.TestCase):
    """The path entries an offer's "pathCount" covers."""

    def test_entries_follow_the_count(self):
        some = {"path0": "name=a", "path2": "name=c", "path5": "name=f"}
        cases = [
            ("3", ["path0", "path2"]),        # a gap, and nothing past the count
            ("6", ["path0", "path2", "path5"]),
            ("-1", []),
            ("", []),
            (" 2x", ["path0"]),               # read as a number reads
            ("20000", ["path0", "path2", "path5"]),
        ]
        for count, keys in cases:
            with self.subTest(count=count):
                self.assertEqual([k for k, _ in fileoffers.entries(dict(some, pathCount=count))], keys)
        self.assertEqual(fileoffers.entries(some), [])
        # At most path0 to path9999.
        far = {"pathCount": "20000", "path9999": "name=last", "path10000": "name=beyond"}
        self.assertEqual(fileoffers.entries(far), [("path9999", "name=last")])


class FileOfferService(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED)
        self.addCleanup(self.app.close)
        self.peer = login(self, self.app)
        self.addCleanup(self.peer.close)
        self.peer.frame(BRAIN, ("Director\naction=GatewaySessionClientIsReady;gskey=" + GSKEY).encode(), flags=1)
        self.assertIn(b"GotConferenceMembership", self.peer.read_app_frame()[2])
        self.app.ok("conference_member", op="add", gsnumber="5", gstype="rep", push=False)
        self.app.ok("conference_member", op="add", gsnumber="6", gstype="rep", push=False)

    def wait(self, event, since, **match):
        return self.app.call("wait", event=event, since=since, timeout_ms=10000, match=match)

    def offered_to(self, since):
        """(to, payload text) of every "files_offered" since then."""
        events = self.app.ok("events", event="files_offered", since=since)["events"]
        return [(e["to"], escaped.map_to_text(e["values"]).encode("latin-1")) for e in events]

    def test_the_clients_offers_reach_the_members_they_address(self):
        cases = [
            ("three", ["5"]),             # filterTo_gsnumbers
            ("single", ["5", "6"]),       # nobody named: all but the sender
            ("dir", ["5", "6"]),          # filterTo_gstype
        ]
        for name, to in cases:
            with self.subTest(offer=name):
                since = len(self.app.ok("events")["events"])
                # Sent quietly, as the client sends what holds a token.
                self.peer.frame(BRAIN, G["offer." + name], flags=0)
                last = self.wait("files_offered", since, to=to[-1])
                self.assertTrue(last["ok"], last)
                self.assertEqual(self.offered_to(since), [(n, G["offered." + name]) for n in to])
                received = self.app.ok("events", event="offer_files", since=since)["events"]
                self.assertEqual(len(received), 1)
                self.assertFalse(received[0]["loggable"])
        # Nothing of it came back to the client.
        self.app.ok("chat_send", from_gsnumber="5", body="fence", filterTo_gsnumbers="1")
        self.assertIn(b"body=fence", self.peer.read_app_frame()[2])

    def test_an_offer_for_another_conference_is_dropped(self):
        since = len(self.app.ok("events")["events"])
        self.peer.frame(BRAIN, G["offer.single"].replace(b"ckey=conf1", b"ckey=conf9"), flags=0)
        wrong = self.wait("conference_wrong_key", since)
        self.assertTrue(wrong["ok"], wrong)
        self.assertEqual(wrong["match"]["ckey"], "conf9")
        self.assertEqual(self.offered_to(since), [])

    def test_a_representatives_offer_reaches_the_client_with_push(self):
        answer = self.app.ok("file_offer", from_gsnumber="5", token="rt-9", server_address="1:4096:99",
                             filterTo_gsnumbers="1", paths=[{"name": "fix.sh", "size": 300}])
        self.assertEqual(answer["to"], ["1"])
        _, fields, payload = self.peer.read_app_frame()
        self.assertEqual((fields[3], fields[4], fields[5]), (1, 1500, 2050))
        self.assertEqual(payload, G["rep.to_client"])
        self.assertTrue(self.app.wait("pushed", service="FileTransfer")["ok"])
        # To everybody else: representative 6 only (the sender is left out).
        since = len(self.app.ok("events")["events"])
        answer = self.app.ok("file_offer", from_gsnumber="5", token="rt-10", filterTo_gstype="rep",
                             paths=[{"name": "a", "size": 1}, {"name": "d", "type": "dir"}])
        self.assertEqual(answer["to"], ["6"])
        offered = self.offered_to(since)
        self.assertEqual(len(offered), 1)
        self.assertIn(b"path1=name=d\\;type=dir;pathCount=2;", offered[0][1])
        self.assertIn(b"singleFileToTransfer=0", offered[0][1])
        self.assertFalse(self.app.call("file_offer", from_gsnumber="99", paths=[]).get("ok"))


if __name__ == "__main__":
    unittest.main()
