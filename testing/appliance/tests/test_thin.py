"""The appliance's thin codec against the wire examples in golden/thin_wire.txt
(taken from the protocol's description, not from either implementation), and
its continuous zlib streams against python3's zlib."""

import json
import os
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import thinclient  # noqa: E402
from zvappliance import pinned, thin  # noqa: E402

GOLDEN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "golden", "thin_wire.txt")


def table(kind):
    rows = []
    with open(GOLDEN) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            cols = [c.strip() for c in line.split(" | ")]
            if cols[0] == kind:
                rows.append(cols[1:])
    return rows


def hexbytes(text):
    return bytes.fromhex(text.replace(" ", ""))


def kinds_of(name):
    number = thin.TYPES[name]
    if number in pinned.FROM_CLIENT:
        return pinned.FROM_CLIENT[number][1]
    return pinned.TO_CLIENT[name]


class Varints(unittest.TestCase):
    def test_encoding_table(self):
        rows = table("varint")
        self.assertGreaterEqual(len(rows), 9)
        for value, data in rows:
            with self.subTest(value=value):
                self.assertEqual(thin.varint(int(value)), hexbytes(data))
                r = thin.Reader(hexbytes(data))
                self.assertEqual(r.varint(), int(value))
                self.assertEqual(r.remaining(), 0)

    def test_decoding_table(self):
        for data, want in table("decode"):
            with self.subTest(data=data):
                r = thin.Reader(hexbytes(data))
                if want == "fail":
                    self.assertRaises(thin.WireError, r.varint)
                else:
                    self.assertEqual(r.varint(), int(want))

    def test_out_of_range(self):
        self.assertRaises(thin.WireError, thin.varint, 1 << 32)
        self.assertRaises(thin.WireError, thin.varint, -1)


class Framing(unittest.TestCase):
    def rows(self):
        for what, data, fields in table("message"):
            parts = fields.split()
            t, request_id, response = (int(x) for x in parts[:3])
            payload = b"" if parts[3] == "-" else bytes.fromhex(parts[3])
            extra = bytes.fromhex(parts[4]) if len(parts) > 4 else b""
            yield what, hexbytes(data), thin.Message(t, payload, request_id, response, extra)

    def test_examples_parse(self):
        rows = list(self.rows())
        self.assertGreaterEqual(len(rows), 11)
        for what, data, want in rows:
            with self.subTest(what=what):
                got, used = thin.parse(data)
                self.assertEqual(used, len(data))
                self.assertEqual(got, want)

    def test_examples_write(self):
        for what, data, want in self.rows():
            if want.extra_header:
                continue  # the writer never writes surplus header bytes
            with self.subTest(what=what):
                self.assertEqual(thin.serialize(want), data)

    def test_never_valid(self):
        for what, data in table("bad"):
            with self.subTest(what=what):
                bad = hexbytes(data)
                self.assertEqual(thin.parse(bad + b"\x00" * 32), (None, 0))
                self.assertIsNotNone(thin.header_error(bad + b"\x00" * 32))

    def test_short_and_following(self):
        whole = hexbytes("07 01 03 05 88 C0 80 65 61 62 63")
        nxt = hexbytes("02 0B 08 00 68")
        for cut in range(len(whole)):
            with self.subTest(cut=cut):
                self.assertEqual(thin.parse(whole[:cut]), (None, 0))
                self.assertIsNone(thin.header_error(whole[:cut]))  # more bytes may complete it
        message, used = thin.parse(whole + nxt)
        self.assertEqual(used, len(whole))
        self.assertEqual(message.payload, b"abc")

    def test_request_with_type_2_is_an_answer(self):
        self.assertEqual(thin.serialize(thin.Message(2, b"", 9, 1)), hexbytes("04 02 00 09 01"))

    def test_compressed_envelope_layout(self):
        # An inner message of 150 bytes compressed to 60: header 02 03 3F,
        # then N = 150 (81 16), M = 60 (3C) and the 60 bytes.
        m = thin.Message(thin.COMPRESS_STREAM, thin.varint(150) + thin.blob(b"z" * 60))
        data = thin.serialize(m)
        self.assertEqual(data[:6], hexbytes("02 03 3F 81 16 3C"))
        self.assertEqual(len(data), 3 + 63)


class Fields(unittest.TestCase):
    def test_payload_table(self):
        rows = table("fields")
        self.assertGreaterEqual(len(rows), 6)
        for name, data, values in rows:
            values = json.loads(values)
            kinds = kinds_of(name)
            with self.subTest(name=name, data=data):
                self.assertEqual(thin.unpack(kinds, hexbytes(data)), values)
                # Trailing added fields that the payload lacks are not written.
                present = list(values)
                while present and kinds[len(present) - 1].startswith("+") and present[-1] == "":
                    present.pop()
                self.assertEqual(thin.pack(kinds[:len(present)], present), hexbytes(data))

    def test_refusal_length(self):
        text = "Platform does not support ephemeral certificate creation."
        self.assertEqual(len(text), 57)
        payload = thin.pack(["string"] * 3, ["abc", "", text])
        self.assertEqual(payload[:6], hexbytes("03 61 62 63 00 39"))
        self.assertEqual(len(payload), 6 + 57)

    def test_kinds(self):
        self.assertEqual(thin.pack(["u32"], [300]), hexbytes("00 00 01 2C"))
        self.assertEqual(thin.pack(["bool", "bool"], [True, False]), hexbytes("01 00"))
        self.assertEqual(thin.pack(["sec"], [(1 << 32) + 5]), hexbytes("05"))
        self.assertEqual(thin.pack(["json"], [None]), hexbytes("04") + b"null")
        self.assertEqual(thin.pack(["json"], [{"b": 1, "a": [1, "x"]}]), thin.blob('{"a":[1,"x"],"b":1}'))

    def test_cut_payloads_fail(self):
        self.assertRaises(thin.WireError, thin.unpack, kinds_of("thinPinnedStartSession"), hexbytes("03 61 62"))
        self.assertRaises(thin.WireError, thin.unpack, ["string"], b"")
        self.assertRaises(thin.WireError, thin.unpack, ["string", "string"], hexbytes("03 61 62 63"))

    def test_environment(self):
        payload = thin.environment_payload({82: "3600", 0: "", 1: "2.2"})
        self.assertEqual(payload, hexbytes("03 00 00 01 03 32 2E 32 52 04 33 36 30 30 00"))
        self.assertEqual(thin.read_environment(payload), ([(0, ""), (1, "2.2"), (82, "3600")], ""))
        self.assertEqual(thin.read_environment(hexbytes("02 05 01 61 05 01 62")), ([(5, "b")], ""))
        self.assertEqual(thin.read_environment(hexbytes("00 01 78")), ([], "x"))


class TestClientCodec(unittest.TestCase):
    """The tests' own client codec is held to the same table, so that the
    pinned tests do not rest on a misreading of its own."""

    def test_varints(self):
        for value, data in table("varint"):
            with self.subTest(value=value):
                self.assertEqual(thinclient.vint(int(value)), hexbytes(data))
                self.assertEqual(thinclient.read_vint(hexbytes(data), 0), (int(value), len(hexbytes(data))))

    def test_messages(self):
        for what, data, fields in table("message"):
            parts = fields.split()
            t, request_id, response = (int(x) for x in parts[:3])
            payload = b"" if parts[3] == "-" else bytes.fromhex(parts[3])
            with self.subTest(what=what):
                got = thinclient.unframe(hexbytes(data))
                self.assertEqual(got, (t, payload, request_id, response, len(hexbytes(data))))
                if len(parts) < 5:
                    self.assertEqual(thinclient.frame(t, payload, request_id, response), hexbytes(data))

    def test_bad_headers(self):
        for what, data in table("bad"):
            with self.subTest(what=what):
                self.assertRaises(ValueError, thinclient.unframe, hexbytes(data) + b"\x00" * 32)


class Streams(unittest.TestCase):
    def test_continuous_stream(self):
        sender = thin.StreamZlib()
        first = sender.compress(b"hello hello hello")
        second = sender.compress(b"hello again")
        self.assertEqual(first[:2], b"\x78\x9c")  # the zlib header, default settings
        for segment in (first, second):
            self.assertEqual(segment[-4:], b"\x00\x00\xff\xff")  # sync flush, never finished
        receiver = thin.StreamZlib()
        self.assertEqual(receiver.decompress(first), b"hello hello hello")
        self.assertEqual(receiver.decompress(second), b"hello again")
        self.assertRaises(thin.WireError, thin.StreamZlib().decompress, second)

    def test_against_plain_zlib(self):
        # The other end is plain zlib with Z_SYNC_FLUSH.
        deflater = zlib.compressobj()
        inflater = zlib.decompressobj()
        ours = thin.StreamZlib()
        for text in (b"a" * 500, b"the second message", b"a" * 500):
            segment = deflater.compress(text) + deflater.flush(zlib.Z_SYNC_FLUSH)
            self.assertEqual(ours.decompress(segment), text)
            self.assertEqual(inflater.decompress(ours.compress(text)), text)

    def test_envelope_round_trip_and_refusals(self):
        a, b = thin.StreamZlib(), thin.StreamZlib()
        inner = thin.Message(thin.TYPES["thinPinnedConfigUpdate"], thin.blob("k=v;" * 60), 3)
        env = thin.envelope(a, inner)
        self.assertEqual(env.type, thin.COMPRESS_STREAM)
        self.assertEqual(thin.open_envelope(b, env), inner)
        # Two messages inside one envelope, and a nested envelope, are refused.
        two = thin.serialize(inner) * 2
        self.assertRaises(thin.WireError, thin.open_envelope, b,
                          thin.Message(3, thin.varint(len(two)) + thin.blob(a.compress(two))))
        nested = thin.serialize(thin.Message(3, b"\x01\x00"))
        self.assertRaises(thin.WireError, thin.open_envelope, b,
                          thin.Message(3, thin.varint(len(nested)) + thin.blob(a.compress(nested))))
        self.assertRaises(thin.WireError, thin.open_envelope, b,
                          thin.Message(3, thin.varint(5242880) + thin.blob(a.compress(b"\x02\x00\x00"))))


if __name__ == "__main__":
    unittest.main()
