"""The appliance's pinned-client side against the tests' own thin client:
the upgrade, the hello, the login, the four service groups, the control
messages, both compression streams and the misbehaviour on cue."""

import os
import sys
import threading
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Appliance  # noqa: E402
from thinclient import ThinClient, read_vint, text, texts, vint  # noqa: E402

P = 0x1100000
AUTH, STATS, SUCCESS, FAILURE, UNPIN, START, REQUEST_STATS, CONFIG, WAKEUP, JOB = (
    P + 101, P + 102, P + 103, P + 104, P + 105, P + 106, P + 107, P + 108, P + 110, P + 111)
BEGIN_UPGRADE = 0x1200000 + 101
DISCOVERY, DISCOVERY_RESULT, ROTATE, ROTATE_RESULT = (0x1300000 + 101, 0x1300000 + 103, 0x1300000 + 104,
                                                      0x1300000 + 105)
CERT_GET, CERT_GOT = 0x1400000 + 101, 0x1400000 + 102
REFUSAL = "Platform does not support ephemeral certificate creation."
DEPLOY = ";".join("k%02d=value number %02d" % (i, i) for i in range(8))
AUTH_FIELDS = ["AUTHKEY1", "host1.example", "127.0.0.1", "1;2;3;4;", "TOKEN0", DEPLOY, "linux64-x86-headless",
               "null"]


def authenticate_payload(fields=AUTH_FIELDS):
    return b"".join(text(f) for f in fields)


class Background:
    """A control call that waits for what the client is about to do."""

    def __init__(self, appliance, cmd, **fields):
        self.answer = None
        self.thread = threading.Thread(target=self._run, args=(appliance, cmd, fields), daemon=True)
        self.thread.start()

    def _run(self, appliance, cmd, fields):
        self.answer = appliance.call(cmd, **fields)

    def result(self, timeout=30.0):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise TimeoutError("the control call did not return")
        return self.answer


class PinnedBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance("--ping-interval", "0")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def setUp(self):
        self.since = len(self.app.ok("events")["events"])
        self.client = None

    def tearDown(self):
        if self.client is not None:
            self.client.close()

    def connect(self, login=True):
        self.client = ThinClient(self.app)
        self.assertEqual(self.client.status, 101)
        self.client.hello()
        self.wait("thin_hello")
        self.wait("thin_compress_reset", value=1)  # the appliance's streams run from here
        if login:
            self.client.send(AUTH, authenticate_payload())
            self.wait("pinned_in", name="thinPinnedAuthenticate")
        return self.client

    def wait(self, event, timeout_ms=10000, **match):
        answer = self.app.call("wait", event=event, timeout_ms=timeout_ms, since=self.since, match=match,
                               timeout=timeout_ms / 1000 + 10)
        self.assertTrue(answer.get("ok"), "no %s %s: %s" % (event, match, answer.get("error")))
        return answer["match"]

    def ok(self, cmd, **fields):
        return self.app.ok(cmd, **fields)


class Login(PinnedBase):
    def test_connection_test_upgrade_and_hello(self):
        c = self.connect(login=False)
        self.assertEqual(c.connection_test, (200, "zv-test-1"))
        self.assertEqual(c.headers.get("upgrade"), "palvero support desk pinned client full thin")
        hello = self.wait("thin_hello")["values"]
        self.assertEqual(hello["0"], "")
        self.assertEqual(hello["1"], "2.2")
        self.assertIn("131333", hello)
        self.wait("thin_compress_reset", value=1)
        status = self.ok("thin_status")
        self.assertTrue(status["compression"])
        self.assertEqual(status["environment"][""]["82"], "0")

    def test_authenticate_fields_travel_compressed(self):
        self.connect()
        event = self.wait("pinned_in", name="thinPinnedAuthenticate")
        names = ["auth_key", "host_name", "private_ip", "version", "update_token", "deploy_info", "platform",
                 "scoped_system_id"]
        self.assertEqual(event["fields"], dict(zip(names, AUTH_FIELDS)))
        self.assertEqual(event["deploy_info_map"]["k07"], "value number 07")
        self.assertIsNone(event["scoped_system_id_json"])
        # Over 100 payload bytes: it came as a segment of the client's stream.
        self.assertTrue(self.wait("thin_in", name="thinPinnedAuthenticate")["compressed"])

    def test_authenticate_without_added_fields(self):
        self.connect(login=False)
        # An older client ends after the deploy-time information.
        self.client.send(AUTH, authenticate_payload(["k", "h", "ip", "v", "", "d"]), compress=False)
        event = self.wait("pinned_in", name="thinPinnedAuthenticate")
        self.assertEqual(event["fields"]["update_token"], "")
        self.assertEqual(event["fields"]["deploy_info"], "d")
        self.assertEqual((event["fields"]["platform"], event["fields"]["scoped_system_id"]), ("", ""))
        # One that ends inside the required fields is malformed.
        self.client.send(AUTH, authenticate_payload(["k", "h", "ip"]), compress=False)
        self.wait("pinned_malformed", name="thinPinnedAuthenticate")

    def test_success_forms(self):
        c = self.connect()
        self.ok("pinned_auth_success")
        got = c.expect(SUCCESS)
        self.assertEqual(got.raw, bytes.fromhex("05 88 C0 80 67 01 00"))  # the bare success
        self.ok("pinned_auth_success", key="NEWKEY", token="TOK")
        self.assertEqual(c.expect(SUCCESS).payload, text("NEWKEY") + text("TOK"))
        self.ok("pinned_auth_success", key="", token="TOK")
        self.assertEqual(c.expect(SUCCESS).payload, bytes.fromhex("00 03") + b"TOK")

    def test_failure_and_automatic_answers(self):
        c = self.connect()
        self.ok("pinned_auth_failure", reason="bad key")
        self.assertEqual(c.expect(FAILURE).payload, text("bad key"))
        try:
            self.ok("set", pinned_answer={"action": "success", "key": "AUTO", "token": "T2"})
            c.send(AUTH, authenticate_payload())
            self.assertEqual(c.expect(SUCCESS).payload, text("AUTO") + text("T2"))
            self.ok("set", pinned_answer={"action": "failure", "reason": "refused"})
            c.send(AUTH, authenticate_payload())
            self.assertEqual(c.expect(FAILURE).payload, text("refused"))
        finally:
            self.ok("set", pinned_answer=None)

    def test_idle_connection_is_dropped(self):
        # A client that keeps talking stays; a quiet one is closed as idle.
        try:
            self.ok("set", thin_idle_drop_s=3)
            c = self.connect()
            for _ in range(3):
                c.ping()
                self.assertEqual(len(c.expect(12, skip=()).payload), 8)
            self.assertFalse(self.ok("thin_status").get("closed"))
            # An earlier connection's close may be seen late on a busy machine.
            self.assertEqual(self.wait("thin_closed", timeout_ms=10000, reason="idle")["reason"], "idle")
        finally:
            self.ok("set", thin_idle_drop_s=0)


class Groups(PinnedBase):
    def test_configuration_is_compressed_and_stats_answered(self):
        c = self.connect()
        values = {"k%02d" % i: "value %d" % i for i in range(30)}
        self.assertTrue(self.ok("pinned_config", values=values)["compressed"])
        got = c.expect(CONFIG)
        self.assertTrue(got.compressed)
        config = texts(got.payload, 1)[0]
        self.assertEqual(config, ";".join("%s=%s" % (k, values[k]) for k in sorted(values)))
        self.assertFalse(self.ok("pinned_config", text="a=1")["compressed"])
        self.assertEqual(c.expect(CONFIG).payload, text("a=1"))

        call = Background(self.app, "pinned_request_stats")
        self.assertEqual(c.expect(REQUEST_STATS).payload, b"")
        c.send(STATS, text("cpu=x86;uptime=5"))
        answer = call.result()
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["stats_map"], {"cpu": "x86", "uptime": "5"})

    def test_commands_on_the_wire(self):
        c = self.connect()
        cases = [
            ("pinned_start_session", {"key": "abc", "quiet": 7}, START, "03 61 62 63 07"),
            ("pinned_start_session", {"key": "abc", "quiet": 2, "info": "x"}, START, "03 61 62 63 02 01 78"),
            ("pinned_wakeup", {"addresses": ["00:11:22:33:44:55", "66:77:88:99:aa:bb"], "password": "pw"},
             WAKEUP, (text("00:11:22:33:44:55;66:77:88:99:aa:bb;") + text("pw")).hex()),
            ("pinned_endpoint_job", {"job": {"id": 1}}, JOB, text('{"id":1}').hex()),
            ("pinned_unpin", {"reason": "gone"}, UNPIN, text("gone").hex()),
            ("pinned_begin_upgrade", {"name": "x"}, BEGIN_UPGRADE, "01 78"),
            ("pinned_begin_upgrade", {"name": ""}, BEGIN_UPGRADE, "00"),
        ]
        for cmd, fields, type_, payload in cases:
            with self.subTest(cmd=cmd, fields=fields):
                self.ok(cmd, **fields)
                self.assertEqual(c.expect(type_).payload, bytes.fromhex(payload))

    def test_client_unpin_and_upgrade_status(self):
        c = self.connect()
        c.send(UNPIN, b"\x00")
        self.assertEqual(self.wait("pinned_in", name="thinPinnedUnpin")["fields"], {"reason": ""})
        c.environment({306: "2"})
        self.wait("thin_environment", values={"306": "2"})
        self.assertEqual(self.ok("thin_status")["environment"][""]["306"], "2")

    def test_refusals_are_read(self):
        c = self.connect()
        cases = [
            ("pinned_account_discovery", {"reference": "abc"}, DISCOVERY, DISCOVERY_RESULT,
             text("abc") + b"\x00\x00\x00\x00" + text("Platform does not support account discovery."),
             {"reference": "abc", "number": 0, "message": "Platform does not support account discovery."}),
            ("pinned_account_rotate", {"reference": "abc", "second": "def"}, ROTATE, ROTATE_RESULT,
             text("abc") + text("Platform does not support account rotation.") + b"\x00",
             {"reference": "abc", "message": "Platform does not support account rotation.", "third": ""}),
            ("pinned_certificate_get", {"reference": "abc"}, CERT_GET, CERT_GOT,
             bytes.fromhex("03 61 62 63 00 39") + REFUSAL.encode(),
             {"reference": "abc", "certificate": "", "message": REFUSAL}),
        ]
        for cmd, fields, asked, answered, reply, decoded in cases:
            with self.subTest(cmd=cmd):
                call = Background(self.app, cmd, **fields)
                request = c.expect(asked)
                self.assertEqual(texts(request.payload, 2), list(fields.values()))
                c.send(answered, reply, compress=False)
                answer = call.result()
                self.assertTrue(answer["ok"], answer)
                self.assertEqual(answer["fields"], decoded)

    def test_malformed_client_message_is_recorded(self):
        c = self.connect()
        c.send(STATS, b"\x05ab")
        self.wait("pinned_malformed", name="thinPinnedStatsUpdate")
        c.send(STATS, text("a=1"))
        self.wait("pinned_in", name="thinPinnedStatsUpdate")


class Control(PinnedBase):
    def test_pings_both_ways(self):
        c = self.connect(login=False)
        self.ok("thin_ping")
        ping = c.expect(11, skip=())
        self.assertEqual(len(ping.payload), 8)
        c.send(12, ping.payload)
        self.assertGreaterEqual(self.wait("thin_pong")["half_rtt_ms"], 0)
        c.ping()
        self.assertEqual(len(c.expect(12, skip=()).payload), 8)
        c.send(11, b"")
        self.assertEqual(c.expect(12, skip=()).raw, bytes.fromhex("02 0C 00"))

    def test_environment_translations_atoms_quit(self):
        c = self.connect(login=False)
        self.ok("thin_environment", values={"2": "9.9", "305": "60"}, scope="")
        self.assertEqual(c.expect(142).payload, bytes.fromhex("02 02 03 39 2E 39 82 31 02 36 30 00"))
        call = Background(self.app, "thin_need_environment", env_id=306)
        self.assertEqual(c.expect(148).payload, vint(306))
        c.environment({306: "1"})
        self.assertEqual(call.result()["values"], {"306": "1"})
        self.ok("thin_translations", map={"Hello": "Hallo"})
        self.assertEqual(c.expect(144).payload, text("Hello=Hallo"))
        self.ok("thin_atom", index=3, text="hello")
        self.assertEqual(c.expect(15).raw, bytes.fromhex("02 0F 07 03 05 68 65 6C 6C 6F"))
        self.ok("thin_quit_pending", seconds=30)
        self.assertEqual(c.expect(28).payload, vint(30))
        self.ok("thin_quit", reason="maintenance")
        self.assertEqual(c.expect(29).payload, text("maintenance"))

    def test_unhandled_request_expects_40(self):
        c = self.connect(login=False)
        call = Background(self.app, "thin_request", type=500, request_id=7)
        request = c.expect(500)
        self.assertEqual(request.raw, bytes.fromhex("05 01 00 07 83 74"))
        c.send(2, vint(40), request_id=7, response=1)
        answer = call.result()
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["code"], answer["response_value"]), (40, 1))

    def test_batch_and_named_types(self):
        c = self.connect(login=False)
        self.ok("thin_batch", messages=[{"type": "thinVersioningBeginUpgrade", "fields": ["a"]},
                                        {"type": 18874469, "payload": "0162"}])
        self.assertEqual(c.expect(BEGIN_UPGRADE).payload, text("a"))
        self.assertEqual(c.expect(BEGIN_UPGRADE).payload, text("b"))


class Compression(PinnedBase):
    def test_restart_by_the_appliance_and_stop(self):
        c = self.connect(login=False)
        big = {"key%d" % i: "v" * 10 for i in range(20)}
        self.ok("pinned_config", values=big)
        self.assertTrue(c.expect(CONFIG).compressed)
        self.ok("thin_compression", action="start")
        reset = c.expect(132)
        self.assertEqual(reset.raw, bytes.fromhex("03 81 04 01 01"))
        self.ok("pinned_config", values=big)  # a fresh stream: begins with the zlib header
        got = c.expect(CONFIG)
        self.assertTrue(got.compressed)
        _, pos = read_vint(got.raw, 1 + got.raw[0])  # past the header and N
        _, pos = read_vint(got.raw, pos)
        self.assertEqual(got.raw[pos:pos + 2], b"\x78\x9c")
        self.ok("thin_compression", action="outgoing", on=False)
        self.ok("pinned_config", values=big)
        self.assertFalse(c.expect(CONFIG).compressed)
        self.ok("thin_compression", action="outgoing", on=True)
        self.ok("thin_compression", action="stop")
        self.assertEqual(c.expect(132).payload, b"\x00")
        self.ok("pinned_config", values=big)
        self.assertFalse(c.expect(CONFIG).compressed)

    def test_corrupt_segment_from_the_client_restarts_both_streams(self):
        c = self.connect(login=False)
        c.send_raw(bytes.fromhex("02 03 12") + vint(20) + text(b"\xff" * 16))
        self.wait("thin_compress_failure")
        self.assertEqual(c.expect(132).payload, b"\x01")  # the client's streams were restarted by read()
        c.send(STATS, text("x" * 200))
        self.assertTrue(self.wait("thin_in", name="thinPinnedStatsUpdate")["compressed"])
        self.wait("pinned_in", name="thinPinnedStatsUpdate")

    def test_corrupt_segment_on_cue(self):
        c = self.connect(login=False)
        self.ok("thin_misbehave", action="corrupt_segment")
        with self.assertRaises(zlib.error):
            c.read()


class Misbehaviour(PinnedBase):
    def test_bad_header_and_close_mid_message(self):
        c = self.connect(login=False)
        self.ok("thin_misbehave", action="bad_header")
        self.assertEqual(c.read_bytes(3), bytes.fromhex("01 0B 00"))
        self.ok("thin_misbehave", action="close_mid_message")
        self.assertEqual(c.read_bytes(5)[:3], bytes.fromhex("02 0B 08"))
        self.assertTrue(c.closed_by_peer())

    def test_huge_length_until_the_client_gives_up(self):
        c = self.connect(login=False)
        call = Background(self.app, "thin_misbehave", action="huge_length")
        head = c.read_bytes(7)
        self.assertEqual(head, bytes.fromhex("06 0B 87 FF FF FF 7F"))
        c.close()
        answer = call.result(60)
        self.assertTrue(answer["ok"], answer)
        self.assertTrue(answer["peer_closed"])
        self.assertLess(answer["sent"], 5242879 + 256 + 1024 * 1024)

    def test_silence_until_told_to_speak(self):
        c = self.connect(login=False)
        self.ok("thin_misbehave", action="silence", hold_ms=60000)
        c.ping()
        c.sock.settimeout(0.5)
        with self.assertRaises(OSError):
            c.read()
        c.sock.settimeout(10)
        self.ok("thin_misbehave", action="speak")
        self.assertEqual(c.expect(12, skip=()).type, 12)

    def test_bad_input_from_the_client_ends_the_connection(self):
        for data in (bytes.fromhex("01 0B 00"), bytes.fromhex("06 0B 88 80 80 80 00")):
            with self.subTest(data=data.hex()):
                self.since = len(self.ok("events")["events"])
                c = self.connect(login=False)
                c.send_raw(data)
                self.wait("thin_bad_input")
                self.assertTrue(c.closed_by_peer())
                c.close()

    def test_payload_beyond_the_bound_ends_the_connection(self):
        c = self.connect(login=False)
        bound = 5242879 + 256
        c.send(500, b"\x00" * bound, compress=False)  # the longest payload taken
        self.assertEqual(self.wait("thin_in", type=500)["length"], bound)
        length = vint(bound + 1)
        c.send_raw(bytes([1 + len(length), 0x0B]) + length)
        self.assertIn("beyond the bound", self.wait("thin_bad_input")["error"])
        self.assertTrue(c.closed_by_peer())

    def test_message_in_two_writes(self):
        c = self.connect(login=False)
        whole = bytes.fromhex("02 0F 07 03 05 68 65 6C 6C 6F")
        self.ok("thin_raw", data=whole[:4].hex())
        self.ok("thin_raw", data=whole[4:].hex())
        self.assertEqual(c.expect(15).raw, whole)


class Other(PinnedBase):
    def test_customer_upgrade_still_reaches_the_gateway(self):
        c = ThinClient(self.app, connection_test=False, upgrade="palvero support desk customer")
        self.client = c
        self.assertEqual(c.status, 101)
        self.wait("phase", phase="lines")
        self.assertEqual(self.ok("status")["sessions"][-1]["thin"], None)

    def test_commands_without_a_pinned_connection(self):
        app = Appliance("--ping-interval", "0")
        try:
            answer = app.call("pinned_auth_success")
            self.assertFalse(answer["ok"])
            self.assertIn("no pinned connection", answer["error"])
        finally:
            app.close()


if __name__ == "__main__":
    unittest.main()
