"""The brain's chunked answers (zvappliance/special_actions.py): the replies
to "EnumCustomSpecialActions" as bytes written out by hand, their
slices joined and opened, another key, and silence."""

import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance  # noqa: E402
from test_behaviour import GSKEY, SILENT, login, observe_frame  # noqa: E402

BRAIN = (1, 4096, 16)
REQUEST = ("SDSpecialActions\naction=EnumCustomSpecialActions;gskey=%s;responseAddress=1:1500:7" % GSKEY).encode()


def unescape(data):
    """A value's escapes undone, written out here rather than taken from the codec."""
    out = bytearray()
    i = 0
    while i < len(data):
        if data[i] == 0x5C and i + 1 < len(data):
            nxt = data[i + 1]
            out.append({0x30: 0, 0x6E: 0x0A, 0x64: 0x7F}.get(nxt, nxt))
            i += 2
        else:
            out.append(data[i])
            i += 1
    return bytes(out)


def split_reply(payload):
    """(chunk bytes, gskey, more) of a reply "chunk=...;gskey=...;more=..."."""
    assert payload.startswith(b"chunk="), payload
    tail_at = payload.rindex(b";gskey=")
    chunk = unescape(payload[len(b"chunk="):tail_at])
    rest = payload[tail_at + 1:].split(b";")
    return chunk, rest[0][len(b"gskey="):].decode(), rest[1][len(b"more="):].decode()


def open_envelope(data):
    assert data[0] == 0xBC, data[:8]
    length = struct.unpack("<I", data[1:5])[0]
    text = zlib.decompressobj().decompress(data[5:-1])
    assert len(text) == length, (len(text), length)
    return text


class ChunkedReplies(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED)
        self.addCleanup(self.app.close)
        self.peer = login(self, self.app)
        self.addCleanup(self.peer.close)

    def ask(self):
        self.peer.frame(BRAIN, REQUEST)
        return self.app.wait("chunked_request")["match"]

    def test_slices_of_one_envelope_to_the_response_address(self):
        actions = "_t=ca;child=1000=_t\\=sp\\\\\\;id\\=separator;icon=4294967295;name="
        self.app.ok("chunked_reply", service="SDSpecialActions", action="EnumCustomSpecialActions",
                    values={"actions": actions}, chunk_bytes=8)
        request = self.ask()
        self.assertEqual(request["values"]["responseAddress"], "1:1500:7")
        slices = []
        while True:
            _, fields, payload = self.peer.read_app_frame()
            self.assertEqual(tuple(fields[3:6]), (1, 1500, 7))
            chunk, gskey, more = split_reply(payload)
            self.assertEqual(gskey, GSKEY)
            slices.append(chunk)
            if more != "1":
                self.assertEqual(more, "0")
                break
        # The first slice: the marker, the length (little-endian), the zlib header.
        text = ("actions=" + actions.replace("\\", "\\\\").replace(";", "\\;")).encode()
        self.assertEqual(slices[0][:5], b"\xbc" + struct.pack("<I", len(text)))
        self.assertEqual(slices[0][5:7], b"\x78\x9c")
        self.assertTrue(all(len(p) == 8 for p in slices[:-1]))
        self.assertTrue(1 <= len(slices[-1]) <= 8)
        whole = b"".join(slices)
        self.assertEqual(whole[-1], 0, "the sync flush's last byte is written as 0")
        self.assertEqual(open_envelope(whole), text)
        sent = self.app.wait("chunked_sent")["match"]
        self.assertEqual(sent["chunks"], len(slices))

    def test_first_bytes_of_a_reply_by_hand(self):
        self.app.ok("chunked_reply", service="SDSpecialActions", action="EnumCustomSpecialActions",
                    values={"a": "b"}, chunk_bytes=5, count=1)
        self.ask()
        payload = self.peer.read_app_frame()[2]
        # 0xBC, then 3 as 4 bytes little-endian; NUL escaped as backslash-0.
        self.assertEqual(payload, b"chunk=\xbc\x03\\0\\0\\0;gskey=" + GSKEY.encode() + b";more=1")
        # Used up: the next request is only recorded by the brain.
        self.peer.frame(BRAIN, REQUEST.replace(b":7", b":8"))
        while True:
            _, fields, _ = self.peer.read_app_frame()
            if fields[5] == 8:
                self.fail("a used-up rule answered")
            if fields[5] == 7 and b"more=0" in _:
                break
        self.assertEqual(observe_frame(self.peer, timeout=1.0), SILENT)

    def test_another_key_and_silence(self):
        self.app.ok("chunked_reply", service="SDSpecialActions", action="EnumCustomSpecialActions",
                    values={"actions": "_t=ca"}, gskey="WRONG", count=1)
        self.ask()
        chunk, gskey, more = split_reply(self.peer.read_app_frame()[2])
        self.assertEqual((gskey, more), ("WRONG", "0"))
        self.assertEqual(open_envelope(chunk), b"actions=_t=ca")

        self.app.ok("chunked_reply", service="SDSpecialActions", action="EnumCustomSpecialActions",
                    values={"actions": "_t=ca"}, silent=True)
        self.ask()
        self.assertEqual(observe_frame(self.peer, timeout=1.0), SILENT)


if __name__ == "__main__":
    unittest.main()
