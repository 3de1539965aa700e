"""The pinned client's side of the appliance: after the upgrade to the pinned
client's identification the connection carries the thin protocol, and the
appliance is its server. It answers pings, keeps the client's environment
values, follows the client's compression resets, records every message, and
offers the pinned, versioning, account and ephemeral-certificate groups as
operations for the control channel, with misbehaviour on cue.
"""

import json
import struct
import threading
import time

from . import escaped, thin
from .conn import Closed

IDENTIFICATION = "palvero support desk pinned client full thin"
COMPRESS_OVER = 100  # payloads longer than this travel compressed
INPUT_BOUND = thin.MAX_INNER + 256  # the longest payload the appliance takes
SLICE = 0.25

P = thin.PINNED_BASE
# Messages the client sends: name, field kinds, field names.
FROM_CLIENT = {
    P + 101: ("thinPinnedAuthenticate",
              ["string", "string", "string", "+string", "string", "string", "+string", "+json"],
              ["auth_key", "host_name", "private_ip", "version", "update_token", "deploy_info", "platform",
               "scoped_system_id"]),
    P + 102: ("thinPinnedStatsUpdate", ["string"], ["stats"]),
    P + 105: ("thinPinnedUnpin", ["string"], ["reason"]),
    thin.ACCOUNT_BASE + 102: ("thinAccountDiscoveryAccount",
                              ["string", "string", "string", "string", "bool", "sec", "sec"],
                              ["f1", "f2", "f3", "f4", "f5", "f6", "f7"]),
    thin.ACCOUNT_BASE + 103: ("thinAccountDiscoveryResult", ["string", "u32", "string"],
                              ["reference", "number", "message"]),
    thin.ACCOUNT_BASE + 105: ("thinAccountRotateResult", ["string", "string", "string"],
                              ["reference", "message", "third"]),
    thin.CERTIFICATE_BASE + 102: ("thinEphemeralCertificateGot", ["string", "string", "string"],
                                  ["reference", "certificate", "message"]),
}
# Messages the appliance sends: field kinds.
TO_CLIENT = {
    "thinPinnedAuthenticateSuccess": ["string", "+string"],
    "thinPinnedAuthenticateFailure": ["string"],
    "thinPinnedUnpin": ["string"],
    "thinPinnedStartSession": ["string", "quiet", "+string"],
    "thinPinnedRequestStatsUpdate": [],
    "thinPinnedConfigUpdate": ["string"],
    "thinPinnedBroadcastWakeup": ["string", "sensitive"],
    "thinPinnedDeliverEndpointJob": ["string"],
    "thinVersioningBeginUpgrade": ["string"],
    "thinAccountDiscovery": ["string"],
    "thinAccountRotate": ["string", "string"],
    "thinEphemeralCertificateGet": ["string"],
}
EVENT_PAYLOAD = 65536  # payload bytes an event keeps (its "length" tells the whole)


def now_ms():
    return int(time.time() * 1000)


class ThinServer:
    """The thin protocol on one connection, served by a reader thread; sends
    come from the control channel's threads under one lock."""

    def __init__(self, appliance, session):
        self.appliance = appliance
        self.events = appliance.events
        self.session = session
        self.conn = session.conn
        self.number = session.number
        self.send_lock = threading.RLock()
        self.state_lock = threading.Lock()  # the environment, read by the control channel
        self.codec = None
        self.compress_out = True
        self.environment = {}  # scope -> {id: value}
        self.hello = None
        self.auth = None
        self.received = 0
        self.hold_until = 0.0
        self.resume = threading.Event()
        self.closed = threading.Event()
        self.close_reason = ""
        self.last_input = time.monotonic()

    # ---- records ---------------------------------------------------------
    def event(self, kind, **fields):
        return self.events.add(kind, session=self.number, **fields)

    def describe(self):
        with self.state_lock:
            environment = {scope: {str(k): v for k, v in values.items()}
                           for scope, values in self.environment.items()}
        return {"session": self.number, "hello": self.hello, "auth": self.auth, "environment": environment,
                "compression": self.codec is not None, "received": self.received,
                "closed": self.closed.is_set(), "close_reason": self.close_reason}

    # ---- sending -----------------------------------------------------------
    def send(self, message, compress=None):
        """Writes one message, compressed when the streams run, the payload is
        longer than 100 bytes and the type allows it (compress=False sends it
        plain, compress=True compresses any size)."""
        with self.send_lock:
            wrap = self.codec is not None and message.type not in (thin.COMPRESS_STREAM, thin.COMPRESS_RESET)
            if compress is None:
                wrap = wrap and self.compress_out and len(message.payload) > COMPRESS_OVER
            else:
                wrap = wrap and compress
            wire = thin.envelope(self.codec, message) if wrap else message
            self.conn.write(thin.serialize(wire))
            self.event("thin_out", type=message.type, name=message.name, request_id=message.request_id,
                       payload=message.payload[:EVENT_PAYLOAD].hex(), length=len(message.payload),
                       compressed=wrap)
            return wrap

    def send_typed(self, name, values, request_id=0, compress=None):
        kinds = TO_CLIENT[name]
        present = [k for k, _ in zip(kinds, values)]
        payload = thin.pack(present, values)
        return self.send(thin.Message(thin.TYPES[name], payload, request_id), compress)

    def write_raw(self, data):
        with self.send_lock:
            self.conn.write(data)
        self.event("thin_raw_out", data=bytes(data[:256]).hex(), length=len(data))

    def start_compression(self):
        """Fresh streams of its own, and the reset that asks the client for the same."""
        with self.send_lock:
            self.codec = thin.StreamZlib()
            self.send(thin.Message(thin.COMPRESS_RESET, thin.varint(1)))

    def stop_compression(self, value=0):
        if value == 1:
            raise ValueError("the value 1 starts compression; stop takes any other value")
        with self.send_lock:
            self.send(thin.Message(thin.COMPRESS_RESET, thin.varint(value)))
            self.codec = None

    def ping(self):
        self.send(thin.Message(thin.PING, struct.pack("<q", now_ms())))

    # ---- the reader ------------------------------------------------------------
    def run(self):
        self.event("thin_started")
        try:
            while not self.appliance.stopping.is_set() and not self.closed.is_set():
                hold = self.hold_until - time.monotonic()
                if hold > 0:
                    self.resume.wait(min(hold, SLICE))
                    continue
                idle = self.appliance.settings.thin_idle_drop_s
                if idle and time.monotonic() - self.last_input > idle:
                    self.finish("idle")
                    break
                if not self._next():
                    self.conn.fill(time.monotonic() + SLICE)
        except Closed as e:
            self.finish("closed: %s" % e)
        except Exception as e:  # a fault of the appliance ends only this connection
            self.event("thin_error", error=repr(e))
            self.finish(repr(e))
        self.finish("appliance stopping")

    def finish(self, reason):
        if self.closed.is_set():
            return
        self.close_reason = reason
        self.closed.set()
        self.resume.set()
        self.event("thin_closed", reason=reason)
        self.session.drop(reason)

    def _next(self):
        """Takes one message off the input; False when more bytes are needed."""
        buf = self.conn.buf
        if not buf:
            return False
        message, used = thin.parse(buf)
        if message is None:
            problem = thin.header_error(buf)
            length = thin.payload_length(buf)
            if problem is None and length is not None and length > INPUT_BOUND:
                problem = "payload length %d beyond the bound of %d" % (length, INPUT_BOUND)
            if problem is not None:
                self.event("thin_bad_input", error=problem, data=bytes(buf[:64]).hex())
                self.finish("bad input: %s" % problem)
            return False
        del buf[:used]
        self.handle(message, False)
        return True

    def handle(self, m, compressed):
        self.received += 1
        self.last_input = time.monotonic()
        self.event("thin_in", type=m.type, name=m.name, request_id=m.request_id,
                   response_value=m.response_value, payload=m.payload[:EVENT_PAYLOAD].hex(),
                   length=len(m.payload), compressed=compressed)
        try:
            self._dispatch(m, compressed)
        except thin.WireError as e:
            self.event("thin_malformed", type=m.type, name=m.name, error=str(e))

    def _dispatch(self, m, compressed):
        t = m.type
        if t == thin.COMPRESS_STREAM:
            if compressed or self.codec is None:
                self.event("thin_compress_failure", error="no streams" if self.codec is None else "nested")
                return
            try:
                inner = thin.open_envelope(self.codec, m)
            except thin.WireError as e:
                # Like the client: fresh streams both ways.
                self.event("thin_compress_failure", error=str(e))
                self.start_compression()
                return
            self.handle(inner, True)
        elif t == thin.COMPRESS_RESET:
            value = thin.Reader(m.payload).varint()
            with self.send_lock:
                self.codec = thin.StreamZlib() if value == 1 else None
            self.event("thin_compress_reset", value=value)
        elif t == thin.PING:
            self.send(thin.Message(thin.PONG, m.payload))
        elif t == thin.PONG:
            if len(m.payload) == 8:
                sent = struct.unpack("<q", m.payload)[0]
                self.event("thin_pong", half_rtt_ms=(now_ms() - sent) >> 1)
        elif t == thin.SET_ENVIRONMENT:
            pairs, scope = thin.read_environment(m.payload)
            with self.state_lock:
                store = self.environment.setdefault(scope, {})
                if not pairs:
                    store.clear()
                store.update(pairs)
            values = {str(k): v for k, v in pairs}
            self.event("thin_environment", scope=scope, values=values)
            if self.hello is None and scope == "" and "1" in values:
                self.hello = values
                self.event("thin_hello", values=values)
        elif t == thin.RESPONSE:
            r = thin.Reader(m.payload)
            code = r.varint() if r.remaining() else None
            self.event("thin_response", request_id=m.request_id, response_value=m.response_value, code=code)
        elif t in FROM_CLIENT:
            self._group_message(m)

    def _group_message(self, m):
        name, kinds, names = FROM_CLIENT[m.type]
        try:
            values = thin.unpack(kinds, m.payload)
        except thin.WireError as e:
            self.event("pinned_malformed", name=name, error=str(e), payload=m.payload[:EVENT_PAYLOAD].hex())
            return
        fields = dict(zip(names, values))
        extra = {}
        if name == "thinPinnedAuthenticate":
            extra["deploy_info_map"] = escaped.text_to_map(fields["deploy_info"])
            try:
                extra["scoped_system_id_json"] = json.loads(fields["scoped_system_id"])
            except ValueError:
                extra["scoped_system_id_json"] = None
            self.auth = fields
        elif name == "thinPinnedStatsUpdate":
            extra["stats_map"] = escaped.text_to_map(fields["stats"])
        self.event("pinned_in", name=name, fields=fields, request_id=m.request_id, **extra)
        if name == "thinPinnedAuthenticate":
            self._auto_answer()

    def _auto_answer(self):
        answer = self.appliance.settings.pinned_answer
        if not answer:
            return
        action = answer.get("action", "success")
        if action == "success":
            self.authenticate_success(answer.get("key", ""), answer.get("token"))
        elif action == "failure":
            self.send_typed("thinPinnedAuthenticateFailure", [answer.get("reason", "")])

    # ---- the group operations ----------------------------------------------------
    def authenticate_success(self, key="", token=None):
        """Key and token; without a token only the key field goes out, so an
        empty key alone is the bare payload 00."""
        values = [key] if token is None else [key, token]
        return self.send_typed("thinPinnedAuthenticateSuccess", values)

    # ---- misbehaviour -------------------------------------------------------------
    def misbehave(self, action, r):
        if action == "bad_header":
            self.write_raw(bytes.fromhex(r.get("bytes", "010b00")))
            return {}
        if action == "huge_length":
            # A header announcing a payload the client cannot buffer, then
            # filler while the client keeps reading (bounded in total).
            length = int(r.get("length", (1 << 31) - 1))
            head = bytes([0]) + thin.varint(thin.PING) + thin.varint(length)
            head = bytes([len(head) - 1]) + head[1:]
            total = int(r.get("send_bytes", INPUT_BOUND + 1024 * 1024))
            sent = 0
            chunk = b"\x00" * 65536
            deadline = time.monotonic() + min(float(r.get("send_ms", 30000)), 600000.0) / 1000.0
            try:
                self.write_raw(head)
                while sent < total and not self.closed.is_set() and time.monotonic() < deadline:
                    block = chunk[:min(len(chunk), total - sent)]
                    with self.send_lock:
                        self.conn.write(block)
                    sent += len(block)
            except Closed:
                pass
            peer_closed = self.closed.wait(float(r.get("wait_ms", 10000)) / 1000.0)
            self.event("thin_misbehaved", action=action, sent=sent, peer_closed=peer_closed)
            return {"sent": sent, "peer_closed": peer_closed}
        if action == "corrupt_segment":
            garbage = bytes.fromhex(r.get("bytes", "ffffffffffffffffffffffffffffffff"))
            with self.send_lock:
                payload = thin.varint(int(r.get("size", 20))) + thin.blob(garbage)
                self.write_raw(thin.serialize(thin.Message(thin.COMPRESS_STREAM, payload)))
            return {}
        if action == "silence":
            hold = min(float(r.get("hold_ms", 10000)), 600000.0) / 1000.0
            self.resume.clear()
            self.hold_until = time.monotonic() + hold
            self.event("thin_misbehaved", action=action, hold_ms=int(hold * 1000))
            return {}
        if action == "speak":
            self.hold_until = 0.0
            self.resume.set()
            return {}
        if action == "close_mid_message":
            data = thin.serialize(thin.Message(thin.PING, struct.pack("<q", now_ms())))
            self.write_raw(data[:int(r.get("cut", 5))])
            self.finish("closed mid-message (on cue)")
            return {}
        if action == "close":
            self.finish("closed (on cue)")
            return {}
        raise ValueError("unknown misbehaviour %r" % action)


def message_from_request(r):
    """A message described by a control request: type (number or name),
    payload (hex) or fields (with kinds, or the kinds of a known message),
    request_id, response_value."""
    t = thin.type_number(r["type"])
    if "payload" in r:
        payload = bytes.fromhex(r["payload"])
    elif "fields" in r:
        kinds = r.get("kinds") or TO_CLIENT.get(thin.type_name(t))
        if kinds is None:
            raise ValueError("fields of %s need kinds" % thin.type_name(t))
        values = list(r["fields"])
        payload = thin.pack([k for k, _ in zip(kinds, values)], values)
    else:
        payload = b""
    return thin.Message(t, payload, int(r.get("request_id", 0)), int(r.get("response_value", 0)))
