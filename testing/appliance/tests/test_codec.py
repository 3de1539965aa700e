"""The appliance's codecs against cases written out by hand: the escaped
map and list texts, router addresses, link frames and stream frames."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from zvappliance import escaped  # noqa: E402
from zvappliance.brain import cluster_text  # noqa: E402
from zvappliance.frames import (Address, Frame, FrameError, decode_frames, parse_stream_frame,  # noqa: E402
                                stream_frame)


class EscapedText(unittest.TestCase):
    def test_map_text(self):
        cases = [
            ({}, ""),
            ({"b": "2", "a": "1"}, "a=1;b=2"),
            ({"k": ""}, "k="),
            ({"a=b": "c;d"}, "a\\=b=c\\;d"),
            ({"x": "1\\2\x00\n\x7f"}, "x=1\\\\2\\0\\n\\d"),
            ({"v": "a=b"}, "v=a=b"),  # "=" in a value stays as it is
        ]
        for values, text in cases:
            with self.subTest(text=text):
                self.assertEqual(escaped.map_to_text(values), text)
                self.assertEqual(escaped.text_to_map(text), values)

    def test_reader(self):
        self.assertEqual(escaped.text_to_map("a=1;a=2"), {"a": "1"})  # the first occurrence wins
        self.assertEqual(escaped.text_to_map("a=1;junk;b=2"), {"a": "1"})  # an entry without "=" ends it
        self.assertEqual(escaped.text_to_map("xa=1", 1), {"a": "1"})

    def test_list_text(self):
        self.assertEqual(escaped.join_list([]), "")
        self.assertEqual(escaped.join_list(["a", "b;c"]), "a;b\\;c;")
        self.assertEqual(escaped.split_list("a;b\\;c;"), ["a", "b;c"])
        self.assertEqual(escaped.split_list("a;;b"), ["a", "", "b"])

    def test_cluster_description(self):
        text = cluster_text({"defaultReceiveNodeChooseMethod": 1, "defaultReceiveNodeID": 3,
                             "defaultReceiveNodeChooserAddress": "", "defaultReceiveNodeChooserPort": 0,
                             "masterNodeID": 3, "idleNodeConnectionTimeout": 60,
                             "nodes": [{"nodeID": 3, "isEnabled": 1, "canonicalHostname": "h", "port": 443,
                                        "isMaster": 1, "timezoneOffset": -5}]})
        self.assertEqual(text, "defaultReceiveNodeChooseMethod=1;defaultReceiveNodeChooserAddress=;"
                               "defaultReceiveNodeChooserPort=0;defaultReceiveNodeID=3;idleNodeConnectionTimeout=60;"
                               "masterNodeID=3;nodes=canonicalHostname=h\\\\\\;isEnabled=1\\\\\\;isMaster=1\\\\\\;"
                               "nodeID=3\\\\\\;port=443\\\\\\;timezoneOffset=-5\\;")


class Addresses(unittest.TestCase):
    def test_text_forms(self):
        cases = [("", (0, 0, 0)), ("7", (7, 0, 0)), ("7:", (7, 0, 0)), ("::5", (0, 0, 5)), (" 4:5:6", (4, 5, 6)),
                 ("4 :5:6", (4, 5, 6)), ("4294967296:1:1", (4294967295, 1, 1)), ("-1:1:1", (4294967295, 1, 1)),
                 ("a:b:c", (0, 0, 0)), ("1:2:3:4:5", (1, 2, 3)), ("12abc:1:1", (12, 1, 1))]
        for text, fields in cases:
            with self.subTest(text=text):
                self.assertEqual(tuple(Address.parse(text)), fields)
        self.assertEqual(str(Address(3, 1, 2048)), "3:1:2048")
        self.assertEqual(str(Address()), "0:0:0")


class Frames(unittest.TestCase):
    def test_round_trip_and_split_delivery(self):
        data = Frame(1, 4096, (1, 1500, 2050), b"SupportDesk\naction=x", key=9).encode()
        data += Frame(1, 4096, (1, 1500, 1), b"PING", key=0).encode()
        for size in range(1, len(data) + 1):
            buffer = bytearray()
            frames = []
            for i in range(0, len(data), size):
                buffer += data[i:i + size]
                frames += decode_frames(buffer)
            self.assertEqual([f.payload for f in frames], [b"SupportDesk\naction=x", b"PING"], size)
            self.assertEqual(len(buffer), 0)

    def test_length_limits(self):
        import struct

        def header(length):
            return bytearray(struct.pack("<9I", length, 1, 1500, 1, 4096, 16, 0, 1, 5))
        self.assertRaises(FrameError, decode_frames, header(35))
        self.assertRaises(FrameError, decode_frames, header(164133))
        self.assertEqual([f.payload for f in decode_frames(header(36))], [b""])
        waiting = header(164132)
        self.assertEqual(decode_frames(waiting), [])  # accepted, waits for its payload
        self.assertEqual(len(waiting), 36)
        short = bytearray(35)
        self.assertEqual(decode_frames(short), [])  # 35 bytes stay until more arrive

    def test_stream_frames(self):
        self.assertEqual(stream_frame(0, "I", b"0 Successful"), b"0000I0 Successful")
        self.assertEqual(stream_frame(255, "O", b"PING"), b"00ffOPING")
        self.assertEqual(stream_frame(65536, "I", b""), b"0000I")
        self.assertEqual(parse_stream_frame(b"00ffOEOF"), (255, "O", b"EOF"))
        self.assertRaises(ValueError, stream_frame, 0, "I", b"x" * 16380)


if __name__ == "__main__":
    unittest.main()
