"""Router streams: ordered channels between two mailboxes.

Each payload is four lower-case hex digits of the sender's sequence, a frame
type ("I" data, "O" control with the body "PING" or "EOF") and the body. The
handshake is three plain mailbox payloads: "connect|" nonce "|" address,
"accepted|" address and "accepted acknowledged|" address.
"""

import threading
import time

from .frames import Address, stream_frame, parse_stream_frame, MAX_STREAM_BODY

PING_MS = 5000
SEEN_SECONDS = 120


class Stream:
    def __init__(self, mailbox, peer, events=None, name="stream"):
        self.mailbox = mailbox
        self.peer = Address(*peer)
        self.events = events
        self.name = name
        self.send_seq = 0
        self.recv_seq = 0
        self.eof = False
        self.lock = threading.Lock()
        self.next_ping = time.monotonic() + PING_MS / 1000.0
        self.received = []

    def _send(self, kind, body, timeout):
        with self.lock:
            frame = stream_frame(self.send_seq, kind, body)
            result = self.mailbox.write(self.peer, frame, timeout)
            if result > 0:
                self.send_seq = (self.send_seq + 1) & 0xFFFF
        if self.events:
            self.events.add("stream_out", stream=self.name, kind=kind, body=bytes(body).decode("latin-1"),
                            result=result)
        return result - 5 if result > 0 else result

    def write(self, data, timeout=10.0):
        if self.eof:
            return -1
        if len(data) > MAX_STREAM_BODY:
            raise ValueError("send -- the given payload is bigger than %d" % MAX_STREAM_BODY)
        result = self._send("I", data, timeout)
        if result < 0:
            self.eof = True
        return result

    def read(self, timeout):
        """(length, data): a data payload; (0, b"") on time-out; (-1, b"") at
        the end of the stream or on a sequence fault. Probes the peer with a
        PING every 5 s while it waits."""
        deadline = time.monotonic() + max(timeout, 0)
        while True:
            if self.eof:
                return -1, b""
            now = time.monotonic()
            wait = max(0.0, min(deadline - now, self.next_ping - now))
            frame = self.mailbox.read(wait)
            if frame is not None:
                try:
                    sequence, kind, body = parse_stream_frame(frame.payload)
                except ValueError:
                    sequence, kind, body = -1, "?", b""
                if sequence != self.recv_seq:
                    if self.events:
                        self.events.add("stream_fault", stream=self.name, got=sequence, expected=self.recv_seq)
                    self.close()
                    return -1, b""
                self.recv_seq = (self.recv_seq + 1) & 0xFFFF
                if self.events:
                    self.events.add("stream_in", stream=self.name, kind=kind, body=body.decode("latin-1"))
                if kind == "I":
                    self.received.append(body)
                    return len(body), body
                if body == b"EOF":
                    self.eof = True
                    return -1, b""
                continue  # PING, consumed silently
            if time.monotonic() >= self.next_ping:
                if self._send("O", b"PING", 0) < 0:
                    self.eof = True
                    return -1, b""
                self.next_ping = time.monotonic() + PING_MS / 1000.0
            if time.monotonic() >= deadline:
                return 0, b""

    def close(self):
        if self.eof:
            return
        self.eof = True
        self._send("O", b"EOF", 0)


class Listener:
    """A published mailbox address that turns connect requests into streams."""

    def __init__(self, router, handler=0, events=None, name="listener", deviation=None):
        self.router = router
        self.mailbox = router.create_mailbox(name, handler)
        self.events = events
        self.name = name
        self.backlog = {}
        self.seen = {}
        self.deviation = deviation  # callable(step) -> dict or None

    @property
    def address(self):
        return self.mailbox.address

    def accept(self, timeout):
        deadline = time.monotonic() + max(timeout, 0)
        while True:
            now = time.monotonic()
            self.seen = {k: v for k, v in self.seen.items() if v > now}
            self.backlog = {k: v for k, v in self.backlog.items() if v[0] > now}
            frame = self.mailbox.read(max(0.0, deadline - now))
            if frame is None:
                return None
            text = frame.payload.decode("latin-1")
            if self.events:
                self.events.add("listener_in", listener=self.name, payload=text)
            if text.startswith("connect|"):
                if text in self.seen:
                    continue
                self.seen[text] = now + SEEN_SECONDS
                fields = text.split("|")
                requester = Address.parse(fields[2] if len(fields) > 2 else "")
                if requester.router == 0 or requester.handler == 0:
                    continue
                deviation = self.deviation("stream_accept") if self.deviation else None
                if deviation and deviation.get("action") in ("silence", "close"):
                    continue
                accept_box = self.router.create_mailbox(self.name + "-stream")
                reply = "accepted|%s" % str(accept_box.address)
                if deviation:
                    reply = deviation.get("text", "")
                if accept_box.write(requester, reply.encode("latin-1"), 0.1) > 0:
                    self.backlog[requester] = (now + SEEN_SECONDS, accept_box)
            elif text.startswith("accepted acknowledged|"):
                fields = text.split("|")
                requester = Address.parse(fields[1] if len(fields) > 1 else "")
                entry = self.backlog.pop(requester, None)
                if entry is None:
                    continue
                stream = Stream(entry[1], requester, self.events, name="%s:%s" % (self.name, requester))
                if self.events:
                    self.events.add("stream_open", stream=stream.name, local=str(entry[1].address),
                                    peer=str(requester))
                return stream


def create_stream(router, listener_address, timeout, events=None, name="stream"):
    """The connecting side of the handshake; None when no stream came about."""
    mailbox = router.create_mailbox(name)
    request = ("connect|%d|%s" % (int(time.time() * 1000) % 2147483647, mailbox.address)).encode()
    deadline = time.monotonic() + max(timeout, 0.5)
    while True:
        if mailbox.write(listener_address, request, max(0.0, deadline - time.monotonic())) <= 0:
            return None
        frame = mailbox.read(min(1.0, max(0.0, deadline - time.monotonic())))
        if frame is not None:
            break
        if time.monotonic() >= deadline:
            return None
    reply = frame.payload.decode("latin-1")
    if not reply.startswith("accepted|"):
        return None
    peer = Address.parse(reply.split("|")[1])
    if peer.router == 0 or peer.handler == 0:
        return None
    mailbox.write(listener_address, ("accepted acknowledged|%s" % str(mailbox.address)).encode(),
                  max(0.0, deadline - time.monotonic()))
    stream = Stream(mailbox, peer, events, name=name)
    if events:
        events.add("stream_open", stream=name, local=str(mailbox.address), peer=str(peer))
    return stream
