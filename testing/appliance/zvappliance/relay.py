"""The appliance's content relay: the "FTRelay" service.

A receiver asks a permit through a mailbox: the payload is "FTRelay", "\\n"
and an escaped map with "action" = "CreateRelayPermit", "responseAddress",
"correlationId", "destinationAddress" and "remoteFileSize". The answer, sent
to "responseAddress", is "FTRelay", "\\n" and a map: "success" = "1",
"sendAddress" (the relay's stream listener) and "token", or "success" = "0"
and "failureMessage".

The sender opens a plain stream (no compression) to "sendAddress", writes
the token and "\\n", then the file's bytes, and closes it. The relay opens a
plain stream to the permit's "destinationAddress" and writes chunks, each
one type byte: "0", a 4-byte big-endian length and that many bytes (file
data); "1" and a line with the escaped map {"is_tag"} (the end); "2" and a
line with {"failureMessage", "is_tag"} (the relay failed). Chunks are cut
into payloads anywhere.

  relay {mode?, message?, is_tag?, after?, bytes?}
      makes the relay (once per node) and sets how it behaves from now on;
      answers {"address": the permit mailbox, "send_address": the
      listener}. Modes:
        pass    the bytes as "0" chunks, then "1"
        refuse  permits are refused with "failureMessage" = message
        fail    the first `after` bytes (all by default), then "2"
        drop    the first `after` bytes (half by default), then both
                streams are closed without an end chunk
        cut     as drop, but the last data chunk announces twice the bytes
                it carries
        extra   all the bytes, `bytes` more (10 by default), then "1"
        short   all but the last `bytes` (10 by default), then "1"
      Events: "relay_permit_in" (the request map), "relay_done" (mode,
      received, sent, token_ok).
"""

import secrets
import struct
import threading

from . import escaped
from .frames import Address, MAX_STREAM_BODY
from .streams import Listener, create_stream

SERVICE = "FTRelay"
MODES = ("pass", "refuse", "fail", "drop", "cut", "extra", "short")
DEFAULT_MESSAGE = "The relay refused the transfer."


def service_payload(values):
    return (SERVICE + "\n" + escaped.map_to_text({str(k): str(v) for k, v in values.items()})).encode("latin-1")


def parse_service_payload(data):
    """(service name, map) of a payload; the map is empty without "\\n"."""
    text = bytes(data).decode("latin-1")
    name, newline, rest = text.partition("\n")
    return name, (escaped.text_to_map(rest) if newline else {})


def data_chunk_header(length):
    return b"0" + struct.pack(">I", length)


def end_chunk(is_tag):
    return b"1" + escaped.map_to_text({"is_tag": is_tag}).encode("latin-1") + b"\n"


def failure_chunk(message, is_tag):
    return b"2" + escaped.map_to_text({"failureMessage": message, "is_tag": is_tag}).encode("latin-1") + b"\n"


class PlainWriter:
    """Bytes out on a stream in full payloads."""

    def __init__(self, stream):
        self.stream = stream
        self.pending = b""
        self.sent = True

    def write(self, data):
        self.pending += data
        while len(self.pending) >= MAX_STREAM_BODY:
            if not self._send(self.pending[:MAX_STREAM_BODY]):
                return False
            self.pending = self.pending[MAX_STREAM_BODY:]
        return True

    def flush(self):
        if self.pending and not self._send(self.pending):
            return False
        self.pending = b""
        return True

    def _send(self, data):
        if self.stream.write(data, 20.0) < 0:
            self.sent = False
        return self.sent


class PlainReader:
    """Bytes and lines in from a stream, whatever the payloads' cuts."""

    def __init__(self, stream):
        self.stream = stream
        self.pending = b""

    def _fill(self, wait_s):
        length, data = self.stream.read(wait_s)
        if length < 0 or (length == 0 and not data):
            return False
        self.pending += bytes(data)
        return True

    def read_exactly(self, n, wait_s=30.0):
        while len(self.pending) < n:
            if not self._fill(wait_s):
                return None
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_some(self, wait_s=30.0):
        if not self.pending and not self._fill(wait_s):
            return b""
        out, self.pending = self.pending, b""
        return out

    def read_line(self, most=4096, wait_s=30.0):
        while b"\n" not in self.pending:
            if len(self.pending) > most or not self._fill(wait_s):
                return None
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode("latin-1")


def read_chunks(stream, sink, most):
    """A receiver's reading of the chunks: sink(bytes) per piece; answers
    (end, map, bytes) with end "1", "2", "too much", "dropped" or
    "unexpected"."""
    reader = PlainReader(stream)
    done = 0
    while True:
        kind = reader.read_exactly(1)
        if kind in (b"1", b"2"):
            line = reader.read_line()
            return (kind.decode() if line is not None else "dropped"), escaped.text_to_map(line or ""), done
        if kind != b"0":
            return "unexpected", {}, done
        header = reader.read_exactly(4)
        if header is None:
            return "dropped", {}, done
        (length,) = struct.unpack(">I", header)
        if done + length > most:
            return "too much", {}, done
        while length > 0:
            piece = reader.read_exactly(min(length, MAX_STREAM_BODY))
            if piece is None:
                return "dropped", {}, done
            sink(piece)
            done += len(piece)
            length -= len(piece)


class Relay:
    def __init__(self, appliance):
        self.router = appliance.router
        self.events = appliance.events
        self.mailbox = self.router.create_mailbox("ft-relay")
        # Its answers carry tokens: kept out of the routers' payload logs.
        self.mailbox.loggable = False
        # Streams keep no events: file bytes would fill the record.
        self.listener = Listener(self.router, 0, None, name="ft-relay-in")
        self.lock = threading.Lock()
        self.permits = {}
        self.behaviour = {"mode": "pass"}
        threading.Thread(target=self._serve_permits, name="ft-relay-permits", daemon=True).start()
        threading.Thread(target=self._serve_streams, name="ft-relay-streams", daemon=True).start()

    def configure(self, r):
        mode = r.get("mode", "pass")
        if mode not in MODES:
            raise ValueError("mode is one of %s" % ", ".join(MODES))
        behaviour = {"mode": mode, "message": str(r.get("message", DEFAULT_MESSAGE)),
                     "is_tag": str(r.get("is_tag", "is-tag-1")), "after": r.get("after"),
                     "bytes": int(r.get("bytes", 10))}
        if behaviour["after"] is not None:
            behaviour["after"] = int(behaviour["after"])
        with self.lock:
            self.behaviour = behaviour
        return {"address": str(self.mailbox.address), "send_address": str(self.listener.address)}

    def grant(self, destination, size, correlation=""):
        """A permit for one file: its token."""
        token = "%020d" % secrets.randbits(64)
        with self.lock:
            self.permits[token] = {"destination": Address(*destination), "size": int(size),
                                   "correlation": correlation}
        return token

    def answer(self, request):
        """The answer map to one permit request."""
        with self.lock:
            behaviour = dict(self.behaviour)
        if request.get("action") != "CreateRelayPermit":
            return {"success": "0", "failureMessage": "unknown action"}
        if behaviour["mode"] == "refuse":
            return {"success": "0", "failureMessage": behaviour["message"]}
        destination = Address.parse(request.get("destinationAddress", ""))
        try:
            size = int(request.get("remoteFileSize") or 0)
        except ValueError:
            size = -1
        if destination.router == 0 or destination.handler == 0 or size < 0:
            return {"success": "0", "failureMessage": "bad permit request"}
        token = self.grant(destination, size, request.get("correlationId", ""))
        return {"success": "1", "sendAddress": str(self.listener.address), "token": token}

    def _serve_permits(self):
        while True:
            frame = self.mailbox.read(1.0)
            if frame is None:
                continue
            name, request = parse_service_payload(frame.payload)
            self.events.add("relay_permit_in", service=name, request=request)
            if name != SERVICE:
                continue
            reply_to = Address.parse(request.get("responseAddress", ""))
            if reply_to.router == 0 or reply_to.handler == 0:
                continue
            self.mailbox.write(reply_to, service_payload(self.answer(request)), 10.0)

    def _serve_streams(self):
        while True:
            stream = self.listener.accept(1.0)
            if stream is not None:
                threading.Thread(target=self._relay_one, args=(stream,), name="ft-relay-one", daemon=True).start()

    def _relay_one(self, incoming):
        with self.lock:
            behaviour = dict(self.behaviour)
        reader = PlainReader(incoming)
        token = reader.read_line(64)
        with self.lock:
            permit = self.permits.pop(token, None) if token is not None else None
        if permit is None:
            incoming.close()
            self.events.add("relay_done", mode=behaviour["mode"], received=0, sent=0, token_ok=False)
            return
        outgoing = create_stream(self.router, permit["destination"], 20.0, None, name="ft-relay-out")
        if outgoing is None:
            incoming.close()
            self.events.add("relay_done", mode=behaviour["mode"], received=0, sent=0, token_ok=True)
            return
        out = PlainWriter(outgoing)
        mode = behaviour["mode"]
        size = permit["size"]
        half = size // 2 if behaviour["after"] is None else behaviour["after"]
        limit = {"fail": behaviour["after"], "drop": half, "cut": half,
                 "short": max(size - behaviour["bytes"], 0)}.get(mode)
        received = 0
        sent = 0
        while out.sent:
            data = reader.read_some()
            if not data:
                break
            received += len(data)
            if limit is not None:
                data = data[:max(limit - sent, 0)]
            if data:
                last = mode == "cut" and sent + len(data) >= limit
                out.write(data_chunk_header(len(data) * (2 if last else 1)) + data)
                sent += len(data)
            if mode in ("fail", "drop", "cut") and limit is not None and sent >= limit:
                break
        if mode == "extra":
            out.write(data_chunk_header(behaviour["bytes"]) + b"x" * behaviour["bytes"])
            sent += behaviour["bytes"]
        if mode == "fail":
            out.write(failure_chunk(behaviour["message"], behaviour["is_tag"]))
        elif mode not in ("drop", "cut"):
            out.write(end_chunk(behaviour["is_tag"]))
        out.flush()
        outgoing.close()
        incoming.close()
        # Gone for good: a sender still writing is told its bytes go nowhere.
        self.router.remove_mailbox(incoming.mailbox)
        self.router.remove_mailbox(outgoing.mailbox)
        self.events.add("relay_done", mode=mode, received=received, sent=sent, token_ok=True)


_MAKING = threading.Lock()


def relay_of(appliance):
    """The node's relay, made on first use."""
    with _MAKING:
        relay = getattr(appliance, "ft_relay", None)
        if relay is None:
            relay = Relay(appliance)
            appliance.ft_relay = relay
        return relay


def control(appliance, cmd, r):
    if cmd != "relay":
        raise ValueError("unknown command %r" % cmd)
    return relay_of(appliance).configure(r)
