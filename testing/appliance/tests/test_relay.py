"""relay.py against the golden texts of golden/filetransfer.txt (the permit
request and answers, the relay's chunks cut anywhere) and end to end: a
representative's upload and download through the relay in every mode."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

from test_filetransfer import G, FakeAppliance, FakeStream, WrittenStream  # noqa: E402
from zvappliance import escaped, filetransfer, relay, streams  # noqa: E402
from zvappliance.frames import Address  # noqa: E402


def raw(name):
    return G[name].encode("latin-1")


class Golden(unittest.TestCase):
    def test_permit_texts(self):
        name, request = relay.parse_service_payload(raw("relay.permit_request"))
        self.assertEqual(name, "FTRelay")
        self.assertEqual(request["correlationId"], "rep-0123456789abcdef0123456789abcdef/a;b.bin")
        self.assertEqual(request["remoteFileSize"], "8705")
        self.assertEqual(relay.service_payload(request), raw("relay.permit_request"))
        self.assertEqual(relay.service_payload({"success": "1", "sendAddress": "1:4096:2049",
                                                "token": "00000000000000004242"}), raw("relay.permit_granted"))
        self.assertEqual(relay.service_payload({"success": "0", "failureMessage": "No relay today"}),
                         raw("relay.permit_refused"))
        self.assertEqual(relay.parse_service_payload(b"FTRelay"), ("FTRelay", {}))

    def test_chunk_texts(self):
        self.assertEqual(relay.data_chunk_header(16379), raw("relay.chunk_header"))
        self.assertEqual(relay.data_chunk_header(5) + b"hello" + relay.data_chunk_header(1) + b"!" +
                         relay.end_chunk("t;1"), raw("relay.chunks"))
        self.assertEqual(relay.failure_chunk("disk full", "t2"), raw("relay.failure"))

    def test_chunks_read_whatever_the_cuts(self):
        data = raw("relay.chunks")
        for cut in range(1, len(data) + 1):
            got = []
            stream = FakeStream([data[i:i + cut] for i in range(0, len(data), cut)])
            end, values, count = relay.read_chunks(stream, got.append, 6)
            self.assertEqual((end, values, count, b"".join(got)), ("1", {"is_tag": "t;1"}, 6, b"hello!"), cut)

    def test_chunk_faults(self):
        cases = [
            (raw("relay.failure"), 10, ("2", "disk full", 0)),
            (raw("relay.chunks"), 5, ("too much", None, 5)),   # the second chunk passes the size
            (raw("relay.chunks")[:7], 10, ("dropped", None, 0)),
            (relay.data_chunk_header(5)[:3], 10, ("dropped", None, 0)),
            (b"", 10, ("unexpected", None, 0)),
            (b"9", 10, ("unexpected", None, 0)),
            (b"1is_tag=x", 10, ("dropped", None, 0)),         # no line end
        ]
        for data, most, (end, message, count) in cases:
            got = relay.read_chunks(FakeStream([data] if data else []), lambda b: None, most)
            self.assertEqual((got[0], got[2]), (end, count), data)
            if message is not None:
                self.assertEqual(got[1].get("failureMessage"), message)

    def test_writer_fills_whole_payloads(self):
        out = WrittenStream()
        w = relay.PlainWriter(out)
        w.write(b"a" * 20000)
        self.assertEqual([len(p) for p in out.payloads], [16379])
        w.flush()
        self.assertEqual([len(p) for p in out.payloads], [16379, 3621])


class Permits(unittest.TestCase):
    def ask(self, a, request):
        box = a.router.create_mailbox("receiver")
        relay_address = Address.parse(relay.relay_of(a).configure(self.behaviour)["address"])
        request = dict(request, responseAddress=str(box.address))
        box.write(relay_address, relay.service_payload(request))
        frame = box.read(10.0)
        self.assertIsNotNone(frame)
        return relay.parse_service_payload(frame.payload)

    def test_granted_and_refused(self):
        a = FakeAppliance()
        _, request = relay.parse_service_payload(raw("relay.permit_request"))
        self.behaviour = {"mode": "pass"}
        name, answer = self.ask(a, request)
        self.assertEqual(name, "FTRelay")
        self.assertEqual(answer["success"], "1")
        self.assertEqual(answer["sendAddress"], str(relay.relay_of(a).listener.address))
        self.assertEqual(len(answer["token"]), 20)
        self.assertEqual(a.events.select("relay_permit_in")[0]["request"]["action"], "CreateRelayPermit")
        self.behaviour = {"mode": "refuse", "message": "No relay today"}
        self.assertEqual(self.ask(a, request)[1], {"success": "0", "failureMessage": "No relay today"})
        self.behaviour = {"mode": "pass"}
        for bad in ({"action": "Other"}, dict(request, destinationAddress="1:0:0"), dict(request, remoteFileSize="x")):
            self.assertEqual(self.ask(a, bad)[1]["success"], "0", bad)
        with self.assertRaises(ValueError):
            relay.relay_of(a).configure({"mode": "sometimes"})

    def test_a_stream_without_a_known_token_is_closed(self):
        a = FakeAppliance()
        r = relay.relay_of(a)
        r.configure({})
        stream = streams.create_stream(a.router, r.listener.address, 10, None, name="sender")
        stream.write(b"00000000000000000001\nbytes")
        self.assertEqual(stream.read(10.0)[0], -1)
        self.assertEqual(a.events.wait("relay_done", 10.0)["token_ok"], False)


class Transfers(unittest.TestCase):
    """The appliance's sender and receiver meet through its relay."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        d = os.path.realpath(self.tmp.name)
        self.served, self.rep = os.path.join(d, "served"), os.path.join(d, "rep")
        os.mkdir(self.served)
        os.mkdir(self.rep)
        self.body = os.urandom(40000)
        with open(os.path.join(self.rep, "f.bin"), "wb") as f:
            f.write(self.body)
        with open(os.path.join(self.served, "s.bin"), "wb") as f:
            f.write(self.body[:30000])
        self.a = FakeAppliance()
        self.relay = relay.relay_of(self.a)
        self.address = filetransfer.ft_serve(self.a, {"root": self.served, "relay": True})["address"]

    def tearDown(self):
        self.tmp.cleanup()

    def put(self):
        return filetransfer.ft_put(self.a, {"address": self.address, "token": "u:1", "save_to": self.served,
                                            "files": [os.path.join(self.rep, "f.bin")]})

    def test_upload_in_every_mode(self):
        target = os.path.join(self.served, "f.bin")
        cases = [
            ({"mode": "pass"}, ["do want file", "relay info", "good"], True),
            ({"mode": "fail", "message": "disk full"}, ["do want file", "relay info", "error"], False),
            ({"mode": "fail", "after": 20000}, ["do want file", "relay info", "error"], False),
            ({"mode": "drop"}, ["do want file", "relay info", "error"], False),
            ({"mode": "cut", "after": 16000}, ["do want file", "relay info", "error"], False),
            ({"mode": "extra"}, ["do want file", "relay info", "error"], False),
            ({"mode": "short", "bytes": 1}, ["do want file", "relay info", "error"], False),
            ({"mode": "refuse"}, ["do want file", "relay refused"], False),
        ]
        for behaviour, replies, arrives in cases:
            if os.path.exists(target):
                os.remove(target)
            self.relay.configure(behaviour)
            got = self.put()
            self.assertEqual(got["replies"], replies, behaviour)
            self.assertEqual(os.path.exists(target), arrives, behaviour)
            self.assertFalse(os.path.exists(target + filetransfer.PARTIAL), behaviour)
            if arrives:
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), self.body)

    def test_download_through_the_relay(self):
        self.relay.configure({"mode": "pass", "is_tag": "tag-9"})
        got = filetransfer.ft_get(self.a, {"address": self.address, "token": "d:1", "dest": self.rep, "relay": True,
                                           "filenames": [os.path.join(self.served, "s.bin")]})
        self.assertEqual(got["statuses"], ["good"])
        with open(os.path.join(self.rep, "s.bin"), "rb") as f:
            self.assertEqual(f.read(), self.body[:30000])
        done = self.a.events.wait("relay_done", 10.0)
        self.assertEqual((done["received"], done["sent"], done["token_ok"]), (30000, 30000, True))


if __name__ == "__main__":
    unittest.main()
