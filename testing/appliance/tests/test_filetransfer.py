"""filetransfer.py against the golden texts of golden/filetransfer.txt: the
request payloads, the listing's raw deflate lines cut anywhere, the replies
collected off a stream, and ft_request against a listener of its own."""

import os
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from zvappliance import escaped, filetransfer, streams  # noqa: E402
from zvappliance.events import EventLog  # noqa: E402
from zvappliance.router import Router  # noqa: E402


def golden():
    records = {}
    with open(os.path.join(os.path.dirname(HERE), "golden", "filetransfer.txt"), encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, _, text = line.partition(" ")
            if name == "listing.deflate":
                records[name] = bytes.fromhex(text)
            else:
                records[name] = text.encode("latin-1").decode("unicode_escape")
    return records


G = golden()


class Requests(unittest.TestCase):
    def test_request_payloads(self):
        self.assertEqual(filetransfer.request_payload(
            {"request": "get directory listing", "token": "du:00000000000000004242", "path": "/srv/share/"}),
            G["request.listing"].encode())
        self.assertEqual(filetransfer.request_payload(
            {"request": "mkdir", "token": "u:18446744073709551615", "path": "/srv/share/new"}),
            G["request.mkdir"].encode())
        self.assertEqual(filetransfer.request_payload(
            {"newName": "z", "path": "/x/y/", "request": "rename", "token": "u:18446744073709551615"}),
            G["request.rename"].encode())
        self.assertEqual(filetransfer.request_payload(
            {"request": "delete files", "paths": escaped.join_list(["/x", "/y"]), "token": "l:1", "info": ""}),
            G["request.delete_files.xy"].encode())
        self.assertEqual(filetransfer.request_payload(
            {"request": "get files", "filenames": escaped.join_list(["/r1", "/r2"]), "token": "d:1",
             "info": escaped.map_to_text({"k": "v"}), "preserveFileInfo": "1"}),
            G["request.get_files.preserve"].encode())
        self.assertEqual(filetransfer.request_payload("raw;text"), b"raw;text")
        with self.assertRaises(ValueError):
            filetransfer.request_payload({"paths": "x" * 16380})


class Listing(unittest.TestCase):
    def expected(self):
        return G["listing.header"].split("\n")[:3] + [G["listing.dot"], G["listing.entry"], G["listing.link"]]

    def test_inflated_lines_whatever_the_cuts(self):
        data = G["listing.deflate"]
        for cut in (1, 2, 7, 64, len(data)):
            inflater = filetransfer.LineInflater()
            for i in range(0, len(data), cut):
                inflater.feed(data[i:i + cut])
            self.assertEqual(inflater.lines, self.expected(), cut)
            self.assertEqual(inflater.pending, b"")

    def test_inflation_is_bounded(self):
        import zlib
        deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
        bomb = deflater.compress(b"\n" * 200000) + deflater.flush(zlib.Z_SYNC_FLUSH)
        inflater = filetransfer.LineInflater(limit=100000)
        with self.assertRaises(ValueError):
            inflater.feed(bomb)


class FakeStream:
    def __init__(self, payloads, end=True):
        self.items = [(len(p), p) for p in payloads] + ([(-1, b"")] if end else [(0, b"")])

    def read(self, timeout):
        return self.items.pop(0) if self.items else (0, b"")


class Collect(unittest.TestCase):
    def test_replies(self):
        for name in ("reply.mkdir.success", "reply.mkdir.exists", "reply.denied", "reply.rename.success"):
            payloads = G[name].split("|")
            got = filetransfer.collect(FakeStream([p.encode() for p in payloads]), "payloads", 1.0)
            self.assertEqual(got, {"payloads": payloads, "ended": True})
        got = filetransfer.collect(FakeStream([b"success"], end=False), "payloads", 1.0)
        self.assertEqual(got, {"payloads": ["success"], "ended": False})

    def test_lines_with_a_rest(self):
        import zlib
        deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
        data = deflater.compress(b"failed\nNot a directory") + deflater.flush(zlib.Z_SYNC_FLUSH)
        got = filetransfer.collect(FakeStream([data[:3], data[3:]]), "lines", 1.0)
        self.assertEqual(got, {"lines": ["failed"], "rest": "Not a directory", "ended": True})


class FakeAppliance:
    def __init__(self):
        self.events = EventLog()
        self.router = Router(self.events, node_id=1, router_id=4096)


class RequestOverAStream(unittest.TestCase):
    def test_request_and_replies(self):
        a = FakeAppliance()
        listener = streams.Listener(a.router, 0, a.events, name="engine")
        seen = []

        def engine():
            stream = listener.accept(10)
            length, data = stream.read(10)
            seen.append(data)
            for payload in G["reply.rename.success"].split("|"):
                stream.write(payload.encode())
            stream.close()
        t = threading.Thread(target=engine)
        t.start()
        got = filetransfer.ft_request(a, {"address": str(listener.address), "reply": "payloads", "wait_ms": 10000,
                                          "request": {"newName": "z", "path": "/x/y/", "request": "rename",
                                                      "token": "u:18446744073709551615"}})
        t.join(20)
        self.assertEqual(seen, [G["request.rename"].encode()])
        self.assertEqual(got, {"payloads": ["success", "/x/z"], "ended": True})
        self.assertEqual(a.events.select("ft_reply")[0]["payloads"], ["success", "/x/z"])

    def test_server_records_and_answers(self):
        a = FakeAppliance()
        address = filetransfer.ft_serve(a, {"answers": {"get files": "close"}})["address"]
        from zvappliance.frames import Address

        def ask(request):
            stream = streams.create_stream(a.router, Address.parse(address), 10, a.events, name="rep")
            stream.write(filetransfer.request_payload(request))
            return filetransfer.collect(stream, "payloads", 5.0)
        self.assertEqual(ask({"request": "mkdir", "path": "/n", "token": "u:1"}),
                         {"payloads": ["success"], "ended": True})
        self.assertEqual(ask({"request": "rename", "path": "/x/y/", "newName": "z", "token": "u:1"}),
                         {"payloads": ["success", "/x/z"], "ended": True})
        self.assertEqual(ask({"request": "get files", "filenames": "/r;", "token": "d:1"}),
                         {"payloads": [], "ended": True})
        seen = [e["request"] for e in a.events.select("ft_request_in")]
        self.assertEqual([r["request"] for r in seen], ["mkdir", "rename", "get files"])
        self.assertEqual(seen[1]["newName"], "z")
        with self.assertRaises(ValueError):
            filetransfer.ft_serve(a, {"answers": {"mkdir": "sometimes"}})

    def test_listing_and_deletion_answers_are_deflated_lines(self):
        a = FakeAppliance()
        address = filetransfer.ft_serve(a, {"answers": {
            "get directory listing": ["begin", "1", "unix", "e"],
            "delete files": ["0", "0", "status=finished"]}})["address"]
        from zvappliance.frames import Address

        def ask(request):
            stream = streams.create_stream(a.router, Address.parse(address), 10, a.events, name="rep")
            stream.write(filetransfer.request_payload(request))
            return filetransfer.collect(stream, "lines", 5.0)
        self.assertEqual(ask({"request": "get directory listing", "path": "/", "token": "u:1"})["lines"],
                         ["begin", "1", "unix", "e"])
        self.assertEqual(ask({"request": "delete files", "paths": "/a;", "token": "u:1"})["lines"],
                         ["0", "0", "status=finished"])

    def test_bad_arguments(self):
        a = FakeAppliance()
        with self.assertRaises(ValueError):
            filetransfer.ft_request(a, {"address": "1:0:0", "request": {}})
        with self.assertRaises(ValueError):
            filetransfer.ft_request(a, {"address": "1:4096:7", "request": {}, "reply": "bytes"})
        with self.assertRaises(ValueError):
            filetransfer.ft_request(a, {"address": "1:4096:7000", "request": {}, "wait_ms": 300})


class WrittenStream:
    """Keeps what is written, as payloads."""

    def __init__(self):
        self.payloads = []

    def write(self, data, timeout=10.0):
        self.payloads.append(bytes(data))
        return len(data)


class Transfers(unittest.TestCase):
    def test_trailer_and_tag(self):
        tag = filetransfer.resume_tag(8705, 1798675200)
        self.assertEqual(filetransfer.padded(tag), G["xfer.trailer"])
        self.assertEqual(len(filetransfer.padded("x" * 300)), 300)

    def test_lines_through_deflate_cut_anywhere(self):
        out = WrittenStream()
        writer = filetransfer.ZStream(out)
        writer.send_line("2")
        writer.send_map(escaped.text_to_map(G["xfer.want_file"]))
        data = b"".join(out.payloads)
        for cut in range(1, len(data)):
            reader = filetransfer.ZStream(FakeStream([data[:cut], data[cut:]]))
            self.assertEqual(reader.read_line(1.0), "2")
            self.assertEqual(reader.read_line(1.0), G["xfer.want_file"])
            self.assertIsNone(reader.read_line(1.0))

    def test_confinement(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            d = os.path.realpath(d)
            os.mkdir(os.path.join(d, "in"))
            os.symlink("/", os.path.join(d, "link"))
            self.assertEqual(filetransfer._beneath(d, d + "/in/a..b"), d + "/in/a..b")
            for bad in (d + "/../x", "/etc/passwd", d + "/link/x", d + "/in/../../x"):
                self.assertIsNone(filetransfer._beneath(d, bad), bad)

    def test_get_and_put_against_the_server_with_resume(self):
        import tempfile
        a = FakeAppliance()
        with tempfile.TemporaryDirectory() as d:
            d = os.path.realpath(d)
            served, rep = os.path.join(d, "served"), os.path.join(d, "rep")
            os.mkdir(served)
            os.mkdir(rep)
            body = bytes(range(256)) * 200
            with open(os.path.join(served, "f.bin"), "wb") as f:
                f.write(body)
            st = os.stat(os.path.join(served, "f.bin"))
            tag = filetransfer.padded(filetransfer.resume_tag(st.st_size, int(st.st_mtime)))
            with open(os.path.join(rep, "f.bin" + filetransfer.PARTIAL), "wb") as f:
                f.write(body[:10000] + tag.encode("latin-1"))
            address = filetransfer.ft_serve(a, {"root": served})["address"]
            got = filetransfer.ft_get(a, {"address": address, "token": "d:1", "dest": rep,
                                          "filenames": [os.path.join(served, "f.bin")]})
            self.assertEqual(got["offsets"], [10256 - 7936])
            self.assertEqual(got["statuses"], ["good"])
            with open(os.path.join(rep, "f.bin"), "rb") as f:
                self.assertEqual(f.read(), body)
            # The same file again: identical.
            got = filetransfer.ft_get(a, {"address": address, "token": "d:1", "dest": rep,
                                          "filenames": [os.path.join(served, "f.bin")]})
            self.assertEqual(got["statuses"], ["identical"])
            with open(os.path.join(rep, "up.txt"), "w") as f:
                f.write("up")
            got = filetransfer.ft_put(a, {"address": address, "token": "u:1", "save_to": served,
                                          "files": [os.path.join(rep, "up.txt")]})
            self.assertEqual(got["replies"], ["do want file", "good"])
            with open(os.path.join(served, "up.txt")) as f:
                self.assertEqual(f.read(), "up")
            # An upload cancelled part way: the receiver sees the data end
            # short and the whole file never appears.
            with open(os.path.join(rep, "big.bin"), "wb") as f:
                f.write(body)
            mark = len(a.events)
            got = filetransfer.ft_put(a, {"address": address, "token": "u:1", "save_to": served,
                                          "files": [os.path.join(rep, "big.bin")], "cancel_after": 5000,
                                          "keep_partial": True})
            self.assertEqual(got["replies"], ["do want file", "cancelled"])
            # The server's side ends (its partial file gone) before the
            # directory is removed under it.
            self.assertIsNotNone(a.events.wait("ft_received", 20, since=mark, statuses=["cancelled"]))
            self.assertFalse(os.path.exists(os.path.join(served, "big.bin")))
            self.assertFalse(os.path.exists(os.path.join(served, "big.bin" + filetransfer.PARTIAL)))


class AnonymousServing(unittest.TestCase):
    """ft_serve's "get anonymous file": the files of its directory for the
    token it was started with, the engine's refusal for any other."""

    def setUp(self):
        import tempfile
        self.tmp = tempfile.TemporaryDirectory()
        d = os.path.realpath(self.tmp.name)
        self.served, self.rep = os.path.join(d, "served"), os.path.join(d, "rep")
        os.mkdir(self.served)
        os.mkdir(self.rep)
        self.bodies = {"a.txt": b"alpha\n", "b.bin": bytes(range(256)) * 300}
        for name, body in self.bodies.items():
            with open(os.path.join(self.served, name), "wb") as f:
                f.write(body)
        os.mkdir(os.path.join(self.served, "sub"))
        with open(os.path.join(d, "outside"), "w") as f:
            f.write("not shared")
        os.symlink(os.path.join(d, "outside"), os.path.join(self.served, "link"))
        self.a = FakeAppliance()

    def tearDown(self):
        self.tmp.cleanup()

    def ask_raw(self, address, token):
        """The request as a bare stream: what the server answers, if anything."""
        from zvappliance.frames import Address
        stream = streams.create_stream(self.a.router, Address.parse(address), 10, self.a.events, name="rep")
        stream.write(filetransfer.request_payload({"request": "get anonymous file", "token": token, "info": ""}))
        return filetransfer.collect(stream, "payloads", 10.0)

    def test_the_right_token_gets_the_directory_files(self):
        address = filetransfer.ft_serve(self.a, {"root": self.served, "download_token": "tok-1"})["address"]
        got = filetransfer.ft_get(self.a, {"address": address, "anonymous": True, "token": "tok-1",
                                           "dest": self.rep})
        self.assertFalse(got["refused"])
        self.assertEqual(got["statuses"], ["good", "good"])
        # Only the regular files: no directory, no link leading out.
        self.assertEqual(sorted(os.listdir(self.rep)), ["a.txt", "b.bin"])
        for name, body in self.bodies.items():
            with open(os.path.join(self.rep, name), "rb") as f:
                self.assertEqual(f.read(), body, name)
        request = self.a.events.select("ft_request_in")[0]["request"]
        self.assertEqual(request["request"], "get anonymous file")
        self.assertEqual(self.a.events.select("ft_anonymous_refused"), [])

    def test_other_tokens_end_the_stream_unanswered(self):
        cases = [({"download_token": "tok-1"}, "tok-2"),
                 ({"download_token": "tok-1"}, "tok-10"),
                 ({"download_token": "tok-1"}, ""),
                 ({}, ""),
                 ({}, "tok-1")]
        for started, token in cases:
            address = filetransfer.ft_serve(self.a, dict(started, root=self.served))["address"]
            self.assertEqual(self.ask_raw(address, token), {"payloads": [], "ended": True}, (started, token))
        self.assertEqual(len(self.a.events.select("ft_anonymous_refused")), len(cases))

    def test_a_refused_get_ends_as_soon_as_the_stream_does(self):
        address = filetransfer.ft_serve(self.a, {"root": self.served, "download_token": "tok-1"})["address"]
        got = filetransfer.ft_get(self.a, {"address": address, "anonymous": True, "token": "wrong",
                                           "dest": self.rep})
        self.assertTrue(got["refused"])
        self.assertEqual((got["files"], got["statuses"]), ([], []))
        self.assertEqual(os.listdir(self.rep), [])

    def test_a_held_download_stops_mid_file_until_released(self):
        address = filetransfer.ft_serve(self.a, {"root": self.served, "download_token": "tok-1",
                                                 "hold_after": 3})["address"]
        got = {}
        t = threading.Thread(target=lambda: got.update(filetransfer.ft_get(
            self.a, {"address": address, "anonymous": True, "token": "tok-1", "dest": self.rep})))
        t.start()
        self.assertIsNotNone(self.a.events.wait("ft_send_held", 20, bytes=3))
        self.assertTrue(t.is_alive())
        self.assertNotIn("a.txt", os.listdir(self.rep))
        self.assertEqual(filetransfer.ft_release(self.a, {}), {"released": 1})
        t.join(30)
        self.assertFalse(t.is_alive())
        self.assertEqual(got["statuses"], ["good", "good"])
        for name, body in self.bodies.items():
            with open(os.path.join(self.rep, name), "rb") as f:
                self.assertEqual(f.read(), body, name)
        # Only the first file of a download waits; nothing is left to release.
        self.assertEqual(len(self.a.events.select("ft_send_held")), 1)
        self.assertEqual(filetransfer.ft_release(self.a, {}), {"released": 0})


if __name__ == "__main__":
    unittest.main()
