"""The appliance against the golden transcripts: a scripted client plays the
client's lines of each transcript and checks every byte the appliance
writes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance, Peer, address, golden, golden_frame  # noqa: E402


def play(test, peer, name):
    for direction, kind, addr, data in golden(name):
        if direction == "C":
            if kind == "payload":
                peer.frame(address(addr), data)
            else:
                peer.send(data)
            continue
        if kind == "line":
            test.assertEqual(peer.line(), data, name)
        elif kind == "raw":
            test.assertEqual(peer.read_exact(len(data)), data, name)
        else:
            _, fields, payload = peer.read_app_frame()
            test.assertEqual((fields[3], fields[4], fields[5]), address(addr), name)
            test.assertEqual(payload, data, name)
            # Frames the appliance originates: its own node and router, TTL 5,
            # a flow-control key, and loggable.
            test.assertEqual((fields[1], fields[2], fields[8], fields[7]), (1, 4096, 5, 1), name)
            test.assertNotEqual(fields[6], 0, name)


class GoldenTranscripts(unittest.TestCase):
    def test_a_whole_login_matches_the_transcripts(self):
        with Appliance(*FIXED, "--session-key", "SESSIONKEY1") as app:
            app.ok("set", private={"enable_p2p": "0"})
            peer = Peer(app)
            try:
                status, headers = peer.upgrade()
                self.assertEqual(status, 101)
                self.assertEqual(headers.get("upgrade"), "palvero support desk customer")
                play(self, peer, "gateway_handshake.txt")
                play(self, peer, "link_handshake.txt")
                peer.node = 1
                play(self, peer, "stream_handshake.txt")
                play(self, peer, "session_values.txt")

                # The heartbeat request, byte for byte.
                app.ok("ping")
                header, fields, payload = peer.read_frame()
                self.assertEqual(header + payload, golden_frame("frame_header.txt"))

                # What the appliance recorded is what travelled.
                transcript = app.ok("transcript")["transcript"]
                expected = [("out" if d == "S" else "in", data.decode("latin-1"))
                            for d, _, _, data in golden("gateway_handshake.txt") + golden("link_handshake.txt")]
                self.assertEqual([(t["dir"], t["data"]) for t in transcript], expected)
                session = app.ok("status")["sessions"][-1]
                self.assertEqual(session["feeder"], "1:1500:2050")
                self.assertEqual(session["client_router"], 1500)
                self.assertEqual(session["preparation"]["FQDN"], "client.example")
                self.assertEqual(session["phase"], "prepared")
            finally:
                peer.close()


class GoldenFiles(unittest.TestCase):
    """The transcripts themselves hold the fields and values they should."""

    def test_frame_header_fields(self):
        import struct
        data = golden_frame("frame_header.txt")
        self.assertEqual(len(data), 40)
        self.assertEqual(struct.unpack("<9I", data[:36]), (40, 1, 4096, 1, 1500, 1, 0, 1, 5))
        self.assertEqual(data[36:], b"PING")

    def test_stream_frames_carry_sequence_and_type(self):
        frames = [d for _, kind, _, d in golden("stream_handshake.txt") if kind == "payload" and d[4:5] == b"I"]
        self.assertEqual([f[:5] for f in frames], [b"0000I", b"0001I", b"0000I"])
        self.assertEqual(frames[-1], b"0000I0 Successful")


if __name__ == "__main__":
    unittest.main()
