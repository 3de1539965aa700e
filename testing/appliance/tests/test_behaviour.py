"""What the appliance does beyond the golden path: every deviation a test
can ask for, the HTTP front's answers, routing, flow control and the
control channel's operations."""

import os
import socket
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance, Peer, address, golden  # noqa: E402
from test_golden import play  # noqa: E402

LINES = golden("gateway_handshake.txt") + golden("link_handshake.txt")
SERVER_STEPS = ["first_line", "auth", "server_values", "router_address", "heartbeat",
                "link_hello", "link_node", "link_router", "link_properties", "link_verdict"]
GSKEY = "0123456789abcdef0123456789abcdef"
EOF_ = "end of stream"
SILENT = "silent"


def login(test, app):
    peer = Peer(app)
    status, _ = peer.upgrade()
    test.assertEqual(status, 101)
    play(test, peer, "gateway_handshake.txt")
    play(test, peer, "link_handshake.txt")
    peer.node = 1
    play(test, peer, "stream_handshake.txt")
    return peer


def observe(peer, count, timeout=1.5):
    """The next count bytes, or EOF_ when the appliance closed, or SILENT
    when nothing came within the timeout."""
    peer.sock.settimeout(timeout)
    try:
        return peer.read_exact(count) if count else peer.line()
    except EOFError:
        return EOF_
    except (socket.timeout, TimeoutError):
        return SILENT
    except (ssl.SSLError, OSError):
        return EOF_


def observe_frame(peer, timeout=1.5):
    peer.sock.settimeout(timeout)
    try:
        return peer.read_app_frame()
    except (socket.timeout, TimeoutError):
        return SILENT
    except (EOFError, ssl.SSLError, OSError):
        return EOF_


class Deviations(unittest.TestCase):
    """Each case on a fresh appliance, so that the golden values hold."""

    def fresh(self):
        self.app = Appliance(*FIXED)
        self.addCleanup(self.app.close)

    def test_line_steps(self):
        short_values = ("brain_address=1:4096:16;server_timestamp_ms=1798675200000;session_key=" + GSKEY +
                        "\n").encode()
        cases = [
            ({"step": "first_line", "action": "reply", "text": "@VGVzdA=="}, b"@VGVzdA==\n"),
            ({"step": "first_line", "action": "reply", "text": ""}, b"\n"),
            ({"step": "first_line", "action": "close"}, EOF_),
            ({"step": "auth", "action": "reply", "text": "1 Not today"}, b"1 Not today\n"),
            ({"step": "server_values", "action": "close"}, EOF_),
            ({"step": "server_values", "action": "omit", "keys": ["session_number"]}, short_values),
            ({"step": "server_values", "action": "omit", "keys": ["brain_address", "session_key",
                                                                  "session_number"]},
             b"server_timestamp_ms=1798675200000\n"),
            ({"step": "router_address", "action": "close"}, EOF_),
            ({"step": "router_address", "action": "reply", "text": "1:0:0"}, b"1:0:0\n"),
            ({"step": "heartbeat", "action": "close"}, EOF_),
            ({"step": "heartbeat", "action": "reply", "text": "soon"}, b"soon\n"),
            ({"step": "link_hello", "action": "reply", "text": "hello Mr. Router"}, b"hello Mr. Router\n"),
            ({"step": "link_router", "action": "reply", "text": "5"}, b"5\n"),
            ({"step": "link_properties", "action": "close"}, EOF_),
            ({"step": "link_verdict", "action": "reply", "text": "0"}, b"0"),
        ]
        for deviation, expected in cases:
            with self.subTest(deviation=deviation):
                self.fresh()
                self.app.ok("deviate", **deviation)
                peer = Peer(self.app)
                try:
                    self.assertEqual(peer.upgrade()[0], 101)
                    index = SERVER_STEPS.index(deviation["step"])
                    seen = 0
                    for direction, kind, _, data in LINES:
                        if direction == "C":
                            peer.send(data)
                            continue
                        if seen == index:
                            got = observe(peer, len(expected) if kind == "raw" and expected != EOF_ else 0)
                            self.assertEqual(got, expected)
                            break
                        self.assertEqual(observe(peer, len(data) if kind == "raw" else 0), data)
                        seen += 1
                finally:
                    peer.close()

    def test_a_close_ends_tls_with_close_notify(self):
        self.fresh()
        self.app.ok("deviate", step="first_line", action="close")
        context = ssl.create_default_context(cafile=self.app.cacert)
        raw = socket.create_connection(("127.0.0.1", self.app.port), timeout=10.0)
        sock = context.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
        try:
            sock.sendall(b"GET /ns HTTP/1.1\r\nHost: x\r\nX-Ns-Company: demo_company\r\n"
                         b"Upgrade: palvero support desk customer\r\n"
                         b"Connection: Upgrade\r\n\r\n")
            got = b""
            while True:
                data = sock.recv(4096)  # a cut raises SSLEOFError here
                if not data:
                    break
                got += data
            self.assertIn(b"101", got.split(b"\r\n", 1)[0])
        finally:
            sock.close()

    def test_silence_is_bounded(self):
        self.fresh()
        self.app.ok("deviate", step="first_line", action="silence", hold_ms=400)
        peer = Peer(self.app)
        try:
            peer.upgrade()
            start = time.monotonic()
            self.assertEqual(observe(peer, 0, timeout=0.2), SILENT)
            self.assertEqual(observe(peer, 0, timeout=5), EOF_)
            self.assertGreaterEqual(time.monotonic() - start, 0.35)
        finally:
            peer.close()

    def test_stream_steps(self):
        cases = [
            ({"step": "stream_accept", "action": "silence"}, 1, SILENT),
            ({"step": "stream_accept", "action": "reply", "text": "refused"}, 1, b"refused"),
            ({"step": "status", "action": "reply", "text": "1 The session is full"}, 5,
             b"0000I1 The session is full"),
            ({"step": "status", "action": "reply", "text": "2 odd"}, 5, b"0000I2 odd"),
            ({"step": "status", "action": "silence"}, 5, SILENT),
            ({"step": "status", "action": "close"}, 5, EOF_),
        ]
        stream = golden("stream_handshake.txt")
        for deviation, index, expected in cases:
            with self.subTest(deviation=deviation):
                self.fresh()
                self.app.ok("deviate", **deviation)
                peer = Peer(self.app)
                try:
                    peer.upgrade()
                    play(self, peer, "gateway_handshake.txt")
                    play(self, peer, "link_handshake.txt")
                    peer.node = 1
                    for i, (direction, _, addr, data) in enumerate(stream):
                        if direction == "C":
                            peer.frame(address(addr), data)
                        elif i == index:
                            got = observe_frame(peer)
                            self.assertEqual(got if isinstance(got, str) else got[2], expected)
                            break
                        else:
                            self.assertEqual(observe_frame(peer)[2], data)
                finally:
                    peer.close()

    def test_brain_answers(self):
        request = ("Director\naction=GetGatewaySessionValues;gskey=" + GSKEY +
                   ";responseAddress=1:1500:2051;want=private").encode()
        cases = [
            ({"step": "session_values", "action": "values", "values": {"gskey": "someone-else"}},
             b"Director\naction=GotGatewaySessionValues;gskey=someone-else;private="),
            ({"step": "session_values", "action": "silence"}, SILENT),
            ({"step": "session_values", "action": "close"}, EOF_),
        ]
        for deviation, expected in cases:
            with self.subTest(deviation=deviation):
                self.fresh()
                peer = login(self, self.app)
                try:
                    self.app.ok("deviate", **deviation)
                    peer.frame((1, 4096, 16), request)
                    got = observe_frame(peer)
                    self.assertEqual(got if isinstance(got, str) else got[2], expected)
                finally:
                    peer.close()


class ReceiveCounters(unittest.TestCase):
    def test_counters_per_router_and_key_expire_after_90_s(self):
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        from zvappliance.router import Router
        r = Router(None)
        self.assertEqual(r.count_received(1500, 7, 10000, now=0.0), 0)
        self.assertEqual(r.count_received(1501, 7, 10000, now=1.0), 0)  # another router: its own counter
        self.assertEqual(r.count_received(1500, 7, 10000, now=80.0), 20000)
        self.assertEqual(r.count_received(1500, 7, 10000, now=81.0), 0)
        # unused for more than 90 s: gone, counting starts again
        self.assertEqual(r.count_received(1500, 7, 10000, now=172.0), 0)
        self.assertNotIn((1501, 7), r.received)
        self.assertEqual(r.count_received(1500, 7, 10000, now=173.0), 20000)


class HttpFront(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(*FIXED)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def request(self, method, path, headers):
        peer = Peer(self.app)
        try:
            status, fields = peer.http(method, path, headers)
            return status, fields, observe(peer, 0)
        finally:
            peer.close()

    def test_connection_test_echoes_the_request_id(self):
        status, fields, after = self.request("HEAD", "/np", [("Connection", "close"), ("X-Request-Id", "4711")])
        self.assertEqual((status, fields.get("x-request-id"), after), (200, "4711", EOF_))

    def test_asked_statuses(self):
        for path, method, code in (("/np", "HEAD", 503), ("/ns", "GET", 429), ("/ns", "GET", 503)):
            with self.subTest(path=path, status=code):
                self.app.ok("http_status", path=path, status=code)
                self.assertEqual(self.request(method, path, [("X-Request-Id", "1")])[0], code)
        # one request each: the next is answered normally again
        self.assertEqual(self.request("HEAD", "/np", [("X-Request-Id", "2")])[1].get("x-request-id"), "2")

    def test_missing_echo_and_unknown_paths(self):
        self.app.ok("deviate", step="np", action="reply", text="")
        status, fields, _ = self.request("HEAD", "/np", [("X-Request-Id", "3")])
        self.assertEqual((status, "x-request-id" in fields), (200, False))
        self.assertEqual(self.request("GET", "/elsewhere", [])[0], 404)


    def test_hold_answers_nothing_until_the_client_closes_or_the_time_is_up(self):
        peer = Peer(self.app)
        peer.send(b"GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n")
        begin = self.app.wait("hold_begin")
        self.assertEqual(observe(peer, 1, timeout=0.5), SILENT)
        peer.close()
        end = self.app.wait("hold_end", session=begin["match"]["session"])
        self.assertTrue(end["match"]["by_client"])

        self.app.ok("set", hold_ms=0)
        try:
            peer = Peer(self.app)
            peer.send(b"GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(observe(peer, 1, timeout=10), EOF_)
            peer.close()
        finally:
            self.app.ok("set", hold_ms=600000)


class Routing(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED, "--session-key", "SESSIONKEY1")
        self.peer = login(self, self.app)

    def tearDown(self):
        self.peer.close()
        self.app.close()

    def test_pushed_messages_reach_the_feeder(self):
        self.app.ok("push", service="SupportDesk", values={"action": "Hello", "x": "a;b"})
        self.app.ok("push", service="Chat", values={}, loggable=False)
        _, fields, payload = self.peer.read_app_frame()
        self.assertEqual(payload, b"SupportDesk\naction=Hello;x=a\\;b")
        self.assertEqual(fields[:6], (36 + len(payload), 1, 4096, 1, 1500, 2050))
        self.assertEqual((fields[7], fields[8]), (1, 5))
        _, fields, payload = self.peer.read_app_frame()
        self.assertEqual((payload, fields[7]), (b"Chat\n", 0))

    def test_the_accepted_link_sends_small_writes_at_once(self):
        # Nagle with the client's delayed acknowledgement would hold every
        # short answer back, so the benchmarks would measure the appliance.
        self.assertIs(self.app.ok("status")["sessions"][-1]["nodelay"], True)

    def test_a_push_can_forge_its_source(self):
        self.app.ok("push", service="LocalFileTransfer", values={"action": "CancelAllTransfers"}, **{"from": "2:7777"})
        _, fields, payload = self.peer.read_app_frame()
        self.assertEqual(payload, b"LocalFileTransfer\naction=CancelAllTransfers")
        # Source node and router as given, destination the client's feeder.
        self.assertEqual(fields[:6], (36 + len(payload), 2, 7777, 1, 1500, 2050))

    def test_client_messages_are_recorded(self):
        self.peer.frame((1, 4096, 16), ("Director\naction=GatewaySessionClientIsReady;gskey=" + GSKEY).encode(),
                        flags=0)
        found = self.app.wait("message", action="GatewaySessionClientIsReady")
        self.assertTrue(found["ok"], found)
        self.assertEqual(found["match"]["values"]["gskey"], GSKEY)
        self.assertEqual((found["match"]["src"], found["match"]["loggable"]), ("1:1500:0", False))
        self.assertTrue(self.app.wait("phase", phase="ready")["ok"])
        self.assertEqual(len(self.app.ok("messages")["messages"]), 1)

    def test_further_mailboxes_record_messages(self):
        rep = self.app.ok("mailbox", name="rep")["address"]
        self.assertEqual(rep, "1:4096:2050")
        self.peer.frame(address(rep), b"Chat\naction=Message;text=hi")
        found = self.app.wait("message", mailbox="rep")
        self.assertEqual(found["match"]["values"], {"action": "Message", "text": "hi"})
        self.assertEqual(found["match"]["to"], rep)

    def test_raw_mailboxes_record_payloads(self):
        log = self.app.ok("mailbox", name="log", raw=True)["address"]
        self.peer.frame(address(log), b"D\x00\xffabc", flags=0)
        found = self.app.wait("mailbox_payload", mailbox="log")
        self.assertEqual((found["match"]["hex"], found["match"]["length"], found["match"]["loggable"]),
                         ("4400ff616263", 6, False))
        self.assertEqual(self.app.ok("events", event="malformed_message")["events"], [])

    def test_reply_rules_used_up_after_their_count(self):
        self.app.ok("reply_rule", service="SupportDesk", action="StartRemoteShellLog", values={"success": "-1"},
                    count=1)
        request = ("SupportDesk\naction=StartRemoteShellLog;gskey=" + GSKEY + ";responseAddress=1:1500:2051").encode()
        self.peer.frame((1, 4096, 16), request)
        _, _, payload = self.peer.read_app_frame()
        self.assertEqual(payload, ("SupportDesk\ngskey=" + GSKEY + ";success=-1").encode())
        self.peer.frame((1, 4096, 16), request)
        self.assertEqual(observe_frame(self.peer), SILENT)

    def test_control_messages(self):
        cases = [
            ((1, 4096, 999), b"x\n", b"NAK|1:4096:999"),
            ((1, 4096, 1), b"QA|1:4096:16", b"UNNAK|1:4096:16"),
            ((1, 4096, 1), b"QA|1:4096:777", b"NAK|1:4096:777"),
            ((1, 4096, 1), b"PING", b"PONG"),
            ((1, 9999, 5), b"x\n", b"NAK|1:9999:5"),
        ]
        for dst, payload, answer in cases:
            with self.subTest(payload=payload):
                self.peer.frame(dst, payload)
                _, fields, got = self.peer.read_frame()
                self.assertEqual((fields[3], fields[4], fields[5], fields[6], fields[7], fields[8]),
                                 (1, 1500, 1, 0, 1, 5))
                self.assertEqual(got, answer)

    def test_received_bytes_are_acknowledged(self):
        # 16 frames of 1036 bytes pass 16383; the 16th carries the acknowledgement.
        for i in range(16):
            self.peer.frame((1, 4096, 16), b"x" * 1000, key=33)
        _, fields, payload = self.peer.read_frame()
        self.assertEqual((fields[5], payload), (1, b"RA|16576|33"))
        self.assertEqual(len(self.app.ok("events", event="control_out")["events"]), 1)

    def test_send_window(self):
        filler = "a" * (1000 - len("SupportDesk\nx="))
        for i in range(64):
            self.assertEqual(self.app.ok("push", service="SupportDesk", values={"x": filler})["result"], 1000)
        # after 64 frames of 1036 bytes the window is at -768: the next waits
        self.assertEqual(self.app.ok("push", service="SupportDesk", values={"x": filler},
                                     timeout_ms=300)["result"], 0)
        keys = set()
        for i in range(64):
            _, fields, payload = self.peer.read_app_frame()
            keys.add(fields[6])
        self.assertEqual(len(keys), 1)
        self.peer.frame((1, 4096, 1), b"RA|16576|%d" % keys.pop(), key=0)
        self.assertEqual(self.app.ok("push", service="SupportDesk", values={"x": filler},
                                     timeout_ms=3000)["result"], 1000)

    def test_cluster_services(self):
        port = self.app.port
        self.peer.frame((1, 4096, 16), ("General\naction=GetClusterInfo;gskey=%s;responseAddress=1:1500:2052;"
                                        "timezoneOffset=3600" % GSKEY).encode())
        _, fields, payload = self.peer.read_app_frame()
        node = ("canonicalHostname=127.0.0.1\\\\\\\\\\\\\\;isEnabled=1\\\\\\\\\\\\\\;isMaster=1\\\\\\\\\\\\\\;"
                "nodeID=1\\\\\\\\\\\\\\;port=%d\\\\\\\\\\\\\\;timezoneOffset=0\\\\\\;" % port)
        self.assertEqual(fields[5], 2052)
        self.assertEqual(payload.decode(), "General\naction=GotClusterInfo;gskey=%s;nodes="
                         "defaultReceiveNodeChooseMethod=1\\;defaultReceiveNodeChooserAddress=\\;"
                         "defaultReceiveNodeChooserPort=0\\;defaultReceiveNodeID=1\\;"
                         "idleNodeConnectionTimeout=60\\;masterNodeID=1\\;nodes=%s" % (GSKEY, node))
        for allowed in ("1", "0"):
            self.app.ok("set", master_as_slave=allowed)
            self.peer.frame((1, 4096, 16), ("General\naction=GetIsOkayToUseMasterAsSlave;gskey=%s;"
                                            "responseAddress=1:1500:2053" % GSKEY).encode())
            _, fields, payload = self.peer.read_app_frame()
            self.assertEqual(payload.decode(), "General\naction=GotIsOkayToUseMasterAsSlave;allowed=%s;gskey=%s"
                             % (allowed, GSKEY))

    def test_session_values_both_ways(self):
        self.peer.frame((1, 4096, 16), ("Director\naction=SetGatewaySessionValues;gskey=%s;private=a=1\\;b=2"
                                        % GSKEY).encode())
        self.peer.frame((1, 4096, 16), ("Director\naction=SetGatewaySessionValues;gskey=%s;private=a="
                                        % GSKEY).encode())
        self.peer.frame((1, 4096, 16), ("Director\naction=GetGatewaySessionValues;gskey=%s;"
                                        "responseAddress=1:1500:2051;want=private" % GSKEY).encode())
        self.assertEqual(self.peer.read_app_frame()[2].decode(),
                         "Director\naction=GotGatewaySessionValues;gskey=%s;private=b=2" % GSKEY)
        self.app.ok("private", values={"c": "3"}, clear=True, push=True)
        _, fields, payload = self.peer.read_app_frame()
        self.assertEqual((fields[5], payload.decode()), (2050, "Director\naction=GotGatewaySessionValues;"
                                                               "clearExistingPrivate=1;gskey=%s;private=c=3" % GSKEY))

    def test_drop_end_and_restart(self):
        self.app.ok("drop_link")
        self.assertEqual(observe_frame(self.peer, timeout=5), EOF_)
        self.peer.close()
        self.peer = login_with_key(self, self.app, "SESSIONKEY1")  # the same key logs in again
        self.peer.send(b"no update token needed\n")
        self.app.ok("wait", event="phase", match={"session": 2, "phase": "link"})
        self.app.ok("end_session")
        self.assertEqual(observe_frame(self.peer, timeout=5), EOF_)
        self.peer.close()
        self.peer = Peer(self.app)
        self.peer.upgrade()
        records = golden("gateway_handshake.txt")
        self.assertEqual(self.peer.line(), records[0][3])
        self.peer.send(records[1][3])
        self.peer.send(records[2][3])
        self.assertEqual(self.peer.line(), b"1 The session has ended\n")
        self.peer.close()
        self.app.ok("restart", down_ms=60000)
        with self.assertRaises((ssl.SSLError, OSError, EOFError)):
            Peer(self.app).upgrade()
        self.app.ok("restart", down_ms=0)
        self.app.ok("set", session_keys=["OTHER"])
        self.peer = login_with_key(self, self.app, "OTHER")

    def test_wrong_key_is_refused(self):
        peer = Peer(self.app)
        try:
            peer.upgrade()
            records = golden("gateway_handshake.txt")
            peer.line()
            peer.send(b"good\n")
            peer.send(b"sessionKey=WRONG\n")
            self.assertEqual(peer.line(), b"1 Invalid session key\n")
            self.assertEqual(observe(peer, 0, timeout=5), EOF_)
            del records
        finally:
            peer.close()


class Heartbeat(unittest.TestCase):
    def test_links_are_pinged_and_the_pong_is_seen(self):
        args = [a for a in FIXED]
        args[args.index("--ping-interval") + 1] = "0.3"
        with Appliance(*args) as app:
            peer = login(self, app)
            try:
                peer.sock.settimeout(5)
                header, fields, payload = peer.read_frame()
                self.assertEqual((fields[5], fields[6], payload), (1, 0, b"PING"))
                peer.frame((1, 4096, 1), b"PONG", key=0)
                self.assertTrue(app.wait("control_in", payload="PONG")["ok"])
            finally:
                peer.close()


def login_with_key(test, app, key):
    peer = Peer(app)
    peer.upgrade()
    peer.line()
    peer.send(b"good\nsessionKey=%s\n" % key.encode())
    test.assertEqual(peer.line(), b"0 Authenticated\n")
    return peer


class UpgradeConnection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(*FIXED)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def connect(self, name):
        peer = Peer(self.app)
        status, fields = peer.http("GET", "/ns", [("Connection", "upgrade"), ("Upgrade", name)])
        return peer, status, fields

    def test_expected_names_get_their_first_line_refusal_or_silence(self):
        self.app.ok("upgrade_expect", name="up-line", line="1.2.3;4|a=b|rest")
        self.app.ok("upgrade_expect", name="up-refuse", refuse="no upgrades today")
        self.app.ok("upgrade_expect", name="up-silent", silence_ms=60000)

        peer, status, fields = self.connect("up-line")
        self.assertEqual((status, fields.get("upgrade")), (101, "up-line"))
        self.assertEqual(peer.line(), b"1.2.3;4|a=b|rest\n")
        peer.send(b"good\n")
        self.assertEqual(self.app.wait("upgrade_answer")["match"]["answer"], "good")
        self.assertEqual(observe(peer, 1), EOF_)
        peer.close()

        peer, status, _ = self.connect("up-refuse")
        self.assertEqual(status, 101)
        self.assertEqual(peer.line(), b"@no upgrades today\n")
        peer.close()

        peer, status, _ = self.connect("up-silent")
        self.assertEqual(status, 101)
        self.assertEqual(observe(peer, 1, timeout=0.5), SILENT)
        peer.close()
        self.assertTrue(self.app.wait("upgrade_silence_end")["match"]["by_client"])

        # Another name is no upgrade connection; a cleared one neither.
        self.app.ok("upgrade_expect", name="up-line", clear=True)
        peer, status, _ = self.connect("up-line")
        self.assertEqual(status, 101)
        self.assertNotEqual(observe(peer, 0), b"1.2.3;4|a=b|rest\n")
        peer.close()


if __name__ == "__main__":
    unittest.main()
