"""The representative's side of the client's system information
(zvappliance/sysinfo.py): its requests on the wire, its reading of whole and
packetised replies, forged sources, and withholding RA acknowledgements."""

import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from harness import FIXED, Appliance, address  # noqa: E402
from test_behaviour import SILENT, login, observe_frame  # noqa: E402
from zvappliance import sysinfo  # noqa: E402


def escape_value(data):
    """A value's escapes, written out here rather than taken from the codec."""
    out = bytearray()
    for b in data:
        if b == 0x5C:
            out += b"\\\\"
        elif b == 0:
            out += b"\\0"
        elif b == 0x0A:
            out += b"\\n"
        elif b == 0x7F:
            out += b"\\d"
        elif b == 0x3B:
            out += b"\\;"
        else:
            out.append(b)
    return bytes(out)


def envelope_of(text):
    """The client's envelope: a sync-flushed zlib stream, its last byte 0."""
    z = zlib.compressobj()
    stream = z.compress(text) + z.flush(zlib.Z_SYNC_FLUSH)
    return b"\xbc" + struct.pack("<I", len(text)) + stream[:-1] + b"\0"


def packet(key, transmission, piece, ckey=b"CK"):
    return (b"SystemInfo\naction=Packet;ckey=" + ckey + b";key=" + key + b";packet=" + escape_value(piece) +
            b";transmission=" + transmission)


class Envelopes(unittest.TestCase):
    def test_the_three_forms(self):
        text = "action=X;v=1"
        self.assertEqual(sysinfo.unpack_envelope(envelope_of(text.encode())), text)
        # Written by hand: "abc" in a stored block, sync-flushed.
        stored = b"\xbc\x03\0\0\0" + b"\x78\x01" + b"\x00\x03\x00\xfc\xff" + b"abc" + b"\x00\x00\x00\xff\x00"
        self.assertEqual(sysinfo.unpack_envelope(stored), "abc")
        self.assertEqual(sysinfo.unpack_envelope(b"\xb0" + text.encode()), text)
        self.assertEqual(sysinfo.unpack_envelope(text.encode()), text)
        self.assertEqual(sysinfo.unpack_envelope(b""), "")
        with self.assertRaises(ValueError):
            sysinfo.unpack_envelope(b"\xbc" + struct.pack("<I", 99) + envelope_of(b"short")[5:])

    def test_assembler_keys_apart(self):
        a = sysinfo.Assembler()
        self.assertIsNone(a.add({"key": "0", "transmission": "begin", "packet": "\xb0act"}))
        self.assertIsNone(a.add({"key": "1", "transmission": "begin", "packet": "\xb0action=Y"}))
        self.assertEqual(a.add({"key": "0", "transmission": "end", "packet": "ion=X"}), ({"action": "X"}, 2))
        self.assertEqual(a.add({"key": "1", "transmission": "end", "packet": ""}), ({"action": "Y"}, 2))
        self.assertEqual(a.add({"key": "2", "transmission": "end", "packet": "action=Z"}), ({"action": "Z"}, 1))


class Representative(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED)
        self.peer = login(self, self.app)
        self.feeder = address(self.app.ok("status")["sessions"][0]["feeder"])

    def tearDown(self):
        self.peer.close()
        self.app.close()

    def test_request_from_its_own_mailbox_to_the_feeder(self):
        answer = self.app.ok("si_request", action="GetSubcategoryInfo", values={"catID": "overview", "subcatID": "x"})
        self.assertEqual(address(answer["to"]), self.feeder)
        self.assertEqual(answer["resp"], answer["address"])
        _, fields, payload = self.peer.read_app_frame()
        self.assertEqual((fields[1], fields[2]), (1, 4096))
        self.assertEqual(tuple(fields[3:6]), self.feeder)
        self.assertEqual(payload, ("SystemInfo\naction=GetSubcategoryInfo;catID=overview;respAddress=%s;subcatID=x"
                                   % answer["address"]).encode())

    def test_its_address_is_told_without_a_request(self):
        told = self.app.ok("si_address")["address"]
        self.assertEqual(told, self.app.ok("si_request", action="GetInfoStructure")["address"])
        self.assertEqual(len(self.app.ok("events", event="si_request")["events"]), 1, "si_address sends nothing")

    def test_forged_source_and_other_reply_address(self):
        self.app.ok("si_request", action="GetInfoStructure", resp="1:5000:2048", **{"from": 1500})
        _, fields, payload = self.peer.read_app_frame()
        self.assertEqual(fields[2], 1500, "the frame claims the client's own router")
        self.assertEqual(payload, b"SystemInfo\naction=GetInfoStructure;respAddress=1:5000:2048")

    def test_whole_and_packetised_replies(self):
        rep = address(self.app.ok("si_request", action="GetInfoStructure")["address"])
        self.peer.read_app_frame()
        self.peer.frame(rep, b"SystemInfo\naction=FinishedSendingStructure;ckey=CK", flags=0)
        got = self.app.wait("si_reply", action="FinishedSendingStructure")["match"]
        self.assertEqual(got["values"], {"action": "FinishedSendingStructure", "ckey": "CK"})
        self.assertEqual(got["packets"], 0)
        self.assertFalse(got["loggable"])

        # Written by hand: one stored "end" packet.
        self.peer.frame(rep, b"SystemInfo\naction=Packet;ckey=CK;key=0;packet=\xb0action=X\\;v=1;transmission=end")
        got = self.app.wait("si_reply", action="X")["match"]
        self.assertEqual(got["values"], {"action": "X", "v": "1"})
        self.assertEqual((got["packets"], got["key"]), (1, "0"))

        # A zlib envelope in three packets, the last one empty.
        text = ("action=GotSubcategoryInfo;catID=c;subcatID=s;tableData=" + "row\\;" * 6000).encode()
        envelope = envelope_of(text)
        cut = len(envelope) // 2
        for transmission, piece in ((b"begin", envelope[:cut]), (b"middle", envelope[cut:]), (b"end", b"")):
            self.peer.frame(rep, packet(b"1", transmission, piece))
        got = self.app.wait("si_reply", action="GotSubcategoryInfo")["match"]
        self.assertEqual(got["values"]["tableData"], "row;" * 6000)
        self.assertEqual((got["packets"], got["key"]), (3, "1"))

    def test_withheld_acknowledgements(self):
        rep = address(self.app.ok("si_request", action="GetInfoStructure")["address"])
        self.peer.read_app_frame()
        self.app.ok("withhold_ra", ms=600000)
        for i in range(3):
            self.peer.frame(rep, b"SystemInfo\naction=A;n=" + b"x" * 8000, key=9)
        self.app.wait("ra_withheld")
        self.assertEqual(observe_frame(self.peer, timeout=1.0), SILENT, "the RA is held back")
        self.app.ok("withhold_ra", ms=0)
        _, fields, payload = self.peer.read_app_frame(skip_control=False)
        self.assertEqual(fields[5], 1)
        self.assertTrue(payload.startswith(b"RA|"), payload)
        self.assertTrue(payload.endswith(b"|9"), payload)


if __name__ == "__main__":
    unittest.main()
