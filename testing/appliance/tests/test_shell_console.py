"""shell_console.py: its message codec against frames written by hand, the
console's handshake against a scripted shell server on a listener of the
test's own, the typed, resized and read messages, and the Director's answers
about a console's member."""

import os
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from zvappliance import shell_console, streams  # noqa: E402
from zvappliance.events import EventLog  # noqa: E402
from zvappliance.router import Router  # noqa: E402

GUID = "0123456789abcdef0123456789abcdef"
OFFER = b"guid=" + GUID.encode() + b";namedActions=;viewerScrolling=0"


class Codec(unittest.TestCase):
    def test_golden_frames(self):
        self.assertEqual(shell_console.encode(3, {"rows": "50", "columns": "132"}), b"3:19:columns=132;rows=50")
        self.assertEqual(shell_console.encode(7, {"status": "6"}), b"7:8:status=6")
        self.assertEqual(shell_console.encode(2, {}), b"2:0:")
        self.assertEqual(shell_console.encode(2, {"i": "a;b\n"}), b"2:8:i=a\\;b\\n")

    def test_decoding_cut_anywhere(self):
        data = b"3:19:columns=132;rows=50" + b"1:8:p=x:y\\;z" + b"7:8:status=6"
        want = [(3, {"columns": "132", "rows": "50"}), (1, {"p": "x:y;z"}), (7, {"status": "6"})]
        for cut in range(len(data) + 1):
            d = shell_console.Decoder()
            self.assertEqual(d.feed(data[:cut]) + d.feed(data[cut:]), want, cut)

    def test_bad_frames_stop_the_decoder(self):
        for bad in (b"x:1:a", b"3:019:columns=132;rows=50", b"1:1048577:", b"0:0:"):
            d = shell_console.Decoder()
            self.assertEqual(d.feed(bad + b"7:8:status=6"), [], bad)
            self.assertTrue(d.failed, bad)


class FakeAppliance:
    def __init__(self):
        self.events = EventLog()
        self.router = Router(self.events, node_id=1, router_id=4096)


class ScriptedServer:
    """The customer side of one connection: greets, offers, reads the
    answer, then says what the test asks and echoes key input as output."""

    def __init__(self, router, last=b"0 success"):
        self.listener = streams.Listener(router, name="shlsrv")
        self.last = last
        self.answer = None
        self.hello = None
        self.messages = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        stream = self.listener.accept(10.0)
        if stream is None:
            return
        stream.write(b"server hello", 0)
        self.hello = stream.read(10.0)[1]
        stream.write(OFFER)
        self.answer = stream.read(10.0)[1]
        if self.last is None:
            stream.close()
            return
        stream.write(self.last)
        stream.write(b"7:8:status=6")
        decoder = shell_console.Decoder()
        while True:
            n, data = stream.read(10.0)
            if n < 0:
                return
            for kind, values in decoder.feed(data):
                self.messages.append((kind, values))
                if kind == 2:
                    echo = shell_console.encode(1, {"p": values.get("i", "")})
                    stream.write(echo)


class ConsoleAgainstAScriptedServer(unittest.TestCase):
    def setUp(self):
        self.a = FakeAppliance()

    def open(self, server, **extra):
        r = {"from_gsnumber": "42", "address": str(server.listener.address), "token": "T0KEN"}
        r.update(extra)
        return shell_console.control(self.a, "shell_open", r)

    def test_handshake_typing_and_resizing(self):
        server = ScriptedServer(self.a.router)
        opened = self.open(server, context="user", preferredShells="2;1")
        self.assertEqual(opened["result"], "0 success")
        self.assertEqual(opened["offer"], {"guid": GUID, "namedActions": "", "viewerScrolling": "0"})
        server.thread.join(0)
        self.assertEqual(server.hello, b"client hello")
        self.assertEqual(server.answer, b"authToken=T0KEN;context=user;preferredShells=2\\;1")
        shell = opened["shell"]
        shell_console.control(self.a, "shell_type", {"shell": shell, "text": "ls;\n"})
        read = shell_console.control(self.a, "shell_read", {"shell": shell, "until": "ls;\n", "wait_ms": 10000})
        self.assertTrue(read["found"])
        self.assertEqual(read["others"], [{"type": 7, "values": {"status": "6"}}])
        shell_console.control(self.a, "shell_resize", {"shell": shell, "rows": 33, "columns": 101})
        shell_console.control(self.a, "shell_raw", {"shell": shell, "data": "2:3:i=x"})
        read = shell_console.control(self.a, "shell_read", {"shell": shell, "until": "ls;\nx", "wait_ms": 10000})
        self.assertTrue(read["found"])
        self.assertIn((3, {"columns": "101", "rows": "33"}), server.messages)
        # The Director's answer for the console's own address names its member.
        self.assertEqual(shell_console.member_of_console(self.a, opened["address"]), "42")
        self.assertEqual(shell_console.member_of_console(self.a, "1:4096:1"), "")
        shell_console.control(self.a, "shell_close", {"shell": shell})
        self.assertEqual(shell_console.member_of_console(self.a, opened["address"]), "")
        # The token reaches no event.
        self.assertFalse(any("T0KEN" in repr(e) for e in self.a.events.select()))

    def test_a_refused_token_ends_the_stream(self):
        server = ScriptedServer(self.a.router, last=None)
        opened = self.open(server)
        self.assertEqual(opened["result"], "<end>")
        read = shell_console.control(self.a, "shell_read", {"shell": opened["shell"]})
        self.assertTrue(read["ended"])


if __name__ == "__main__":
    unittest.main()
