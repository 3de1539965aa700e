"""The appliance's message router: one router (node ID, router ID) with
mailboxes, and one link per connected client router.

A link starts with the line handshake ("hello Mrs. Router", node IDs, router
IDs, the send-window properties and the verdict byte) and then carries
36-byte framed messages both ways. Control messages go to handler 1 of a
router: "RA" acknowledges received bytes for a send window (held back a while
under withhold_ra, sysinfo.py), "PING" is
answered with "PONG", "NAK"/"UNNAK"/"QA" tell about unreachable addresses.
Frames for another client router linked here are passed on to it (the hub).
"""

import collections
import threading
import time

from . import escaped
from .conn import Closed, Timeout
from .frames import Address, Frame, FrameError, decode_frames, FLAG_LOGGABLE, ROUTER_HANDLER

HELLO = b"hello Mrs. Router"
DEFAULT_WINDOW = 65536
MAX_WINDOW = 104857600
ACK_THRESHOLD = 16383
RECEIVE_COUNTER_IDLE = 90.0
FIRST_HANDLER = 2048
LINE_TIMEOUT = 30.0


class LinkRefused(Exception):
    pass


class Mailbox:
    def __init__(self, router, handler, name):
        self.router = router
        self.handler = handler
        self.name = name
        self.cond = threading.Condition()
        self.queue = collections.deque()
        self.loggable = True

    @property
    def address(self):
        return Address(self.router.node_id, self.router.router_id, self.handler)

    def deliver(self, frame):
        with self.cond:
            self.queue.append(frame)
            self.cond.notify_all()

    def read(self, timeout):
        """The next frame, or None when the time is up."""
        deadline = time.monotonic() + max(timeout, 0)
        with self.cond:
            while not self.queue:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.cond.wait(min(remaining, 0.25))
            return self.queue.popleft()

    def write(self, destination, payload, timeout=10.0):
        return self.router.write(destination, payload, timeout, FLAG_LOGGABLE if self.loggable else 0)


class Router:
    def __init__(self, events, node_id=1, router_id=4096, window=DEFAULT_WINDOW):
        self.events = events
        self.node_id = node_id
        self.router_id = router_id
        self.window = window
        self.lock = threading.RLock()
        self.mailboxes = {}
        self.links = {}
        self.next_handler = FIRST_HANDLER
        self.next_key = int(time.time() * 1000) & 0x7FFFFFFF
        # (source router, key) -> [bytes not yet acknowledged, last use]:
        # kept by the router, whatever link the bytes came over, and dropped
        # after 90 s unused.
        self.received = {}
        self.ra_delay_ms = 0  # withhold_ra: each RA owed a link waits this long
        self.held_ra = []

    def count_received(self, src_router, key, length, now=None):
        """Adds a frame's length to its counter; the amount to acknowledge
        with "RA" once past the threshold, else 0."""
        now = time.monotonic() if now is None else now
        with self.lock:
            for k in [k for k, (_, used) in self.received.items() if used < now - RECEIVE_COUNTER_IDLE]:
                del self.received[k]
            entry = self.received.setdefault((src_router, key), [0, now])
            entry[0] += length
            entry[1] = now
            if entry[0] > ACK_THRESHOLD:
                count, entry[0] = entry[0], 0
                return count
            return 0

    # ---- held acknowledgements (withhold_ra) ------------------------------
    def set_ra_delay(self, ms):
        with self.lock:
            self.ra_delay_ms = max(0, ms)
            release = list(self.held_ra) if ms <= 0 else []
        for entry in release:
            self._release_ra(entry)

    def hold_ra(self, link, text, ms):
        entry = (link, text)
        with self.lock:
            self.held_ra.append(entry)
        timer = threading.Timer(ms / 1000.0, self._release_ra, [entry])
        timer.daemon = True
        timer.start()

    def _release_ra(self, entry):
        with self.lock:
            if entry not in self.held_ra:
                return
            self.held_ra.remove(entry)
        link, text = entry
        if not link.closed:
            link.send_control(text)

    # ---- mailboxes ------------------------------------------------------
    def create_mailbox(self, name, handler=0):
        with self.lock:
            if handler == 0:
                while self.next_handler in self.mailboxes:
                    self.next_handler += 1
                handler = self.next_handler
                self.next_handler += 1
            if handler in self.mailboxes:
                raise ValueError("handler %d already exists" % handler)
            mailbox = Mailbox(self, handler, name)
            self.mailboxes[handler] = mailbox
            return mailbox

    def remove_mailbox(self, mailbox):
        with self.lock:
            if self.mailboxes.get(mailbox.handler) is mailbox:
                del self.mailboxes[mailbox.handler]

    def is_local(self, address):
        return address.node == self.node_id and address.router in (1, self.router_id)

    # ---- links ----------------------------------------------------------
    def add_link(self, link):
        with self.lock:
            old = self.links.get(link.peer_router)
            self.links[link.peer_router] = link
        if old is not None and old is not link:
            old.close("replaced by a new link from the same router")

    def remove_link(self, link):
        with self.lock:
            if self.links.get(link.peer_router) is link:
                del self.links[link.peer_router]

    def link_to(self, router_id):
        with self.lock:
            return self.links.get(router_id)

    def new_key(self):
        with self.lock:
            self.next_key = (self.next_key + 1) & 0xFFFFFFFF
            return self.next_key

    def write(self, destination, payload, timeout=10.0, flags=FLAG_LOGGABLE):
        """Routes one payload: its length when sent, 0 when the send window
        stayed closed for the timeout, -1 when there is no route."""
        destination = Address(*destination)
        if destination.router == 0:
            raise ValueError("write -- the given address is uninitialized")
        if self.is_local(destination):
            with self.lock:
                mailbox = self.mailboxes.get(destination.handler)
            if mailbox is None:
                return -1
            mailbox.deliver(Frame(self.node_id, self.router_id, destination, payload, flags=flags))
            return len(payload)
        link = self.link_to(destination.router)
        if link is None or destination.node != self.node_id:
            return -1
        return link.send_routed(destination, payload, timeout, flags)

    def close_all(self, reason):
        with self.lock:
            links = list(self.links.values())
        for link in links:
            link.close(reason)


def link_handshake(conn, router, deviation=None, record=None):
    """The router-to-router handshake on a connected socket, this side's part;
    returns the peer's router ID and its send window, or raises LinkRefused.
    Both ends write before they read, so the order cannot deadlock.

    deviation: None, or a dict {"step": "link_hello"|"link_node"|
    "link_router"|"link_properties"|"link_verdict", "action": "close"|
    "silence"|"reply", "text": ...}.
    """
    def put(step, data):
        if deviation and deviation.get("step") == step:
            action = deviation.get("action")
            if action == "close":
                conn.close()
                raise LinkRefused("closed at %s (deviation)" % step)
            if action == "silence":
                conn.wait_closed(deviation.get("hold_ms", 330000) / 1000.0)
                conn.close()
                raise LinkRefused("silent at %s (deviation)" % step)
            data = deviation.get("text", "").encode("latin-1") + (b"" if step == "link_verdict" else b"\n")
        conn.write(data)
        if record:
            record("out", step, data)

    def get_line(step):
        line = conn.read_line(LINE_TIMEOUT, limit=4096)
        if record:
            record("in", step, line + b"\n")
        return line

    try:
        put("link_hello", HELLO + b"\n")
        hello = get_line("link_hello")
        if hello != HELLO:
            raise LinkRefused("the peer did not say hello: %r" % hello)
        put("link_node", b"%d\n" % router.node_id)
        peer_node = Address.parse(get_line("link_node").decode("latin-1")).node
        if peer_node not in (0, router.node_id):
            raise LinkRefused("the peer reports node ID %d, ours is %d" % (peer_node, router.node_id))
        put("link_router", b"%d\n" % router.router_id)
        peer_router = Address.parse(get_line("link_router").decode("latin-1")).node
        if peer_router < 1024 or peer_router == router.router_id:
            conn.write(b"0")
            raise LinkRefused("the peer reports an invalid router ID %d" % peer_router)
        put("link_properties", escaped.map_to_text({"send_window_size": str(router.window)}).encode() + b"\n")
        props = escaped.text_to_map(get_line("link_properties").decode("latin-1"))
        try:
            peer_window = int(props.get("send_window_size", "0"))
        except ValueError:
            peer_window = 0
        window = router.window
        if peer_window != window:
            if window == DEFAULT_WINDOW:
                if not 1 <= peer_window <= MAX_WINDOW:
                    raise LinkRefused("the peer sent an invalid send window %d" % peer_window)
                window = peer_window
            elif peer_window != DEFAULT_WINDOW:
                raise LinkRefused("both send windows are not default values")
        put("link_verdict", b"1")
        verdict = conn.read_exact(1, LINE_TIMEOUT)
        if record:
            record("in", "link_verdict", verdict)
        if verdict != b"1":
            raise LinkRefused("the peer refused the link (%r)" % verdict)
        return peer_router, window
    except (Closed, Timeout) as e:
        raise LinkRefused(str(e))


class Link:
    """One established link: reads frames on its own thread, answers control
    messages, keeps send windows and receive counters, and sends PINGs."""

    def __init__(self, router, conn, peer_router, window, ping_interval=10.0, name="link"):
        self.router = router
        self.events = router.events
        self.conn = conn
        self.peer_router = peer_router
        self.window_size = window
        self.ping_interval = ping_interval
        self.name = name
        self.cond = threading.Condition()
        self.windows = {}  # destination -> [remaining, key]
        self.keys = {}  # key -> destination
        self.closed = False
        self.close_reason = ""
        self.on_close = []
        self.reader = threading.Thread(target=self._read_loop, name=name + "-reader", daemon=True)
        self.pinger = threading.Thread(target=self._ping_loop, name=name + "-pinger", daemon=True)

    def start(self):
        self.router.add_link(self)
        self.reader.start()
        if self.ping_interval and self.ping_interval > 0:
            self.pinger.start()

    # ---- sending --------------------------------------------------------
    def send_frame(self, frame):
        try:
            self.conn.write(frame.encode())
            return True
        except Closed as e:
            self.close("write failed: %s" % e)
            return False

    def send_control(self, text):
        frame = Frame(self.router.node_id, self.router.router_id, (self.router.node_id, self.peer_router,
                                                                   ROUTER_HANDLER), text.encode("latin-1"))
        self.events.add("control_out", link=self.name, payload=text)
        return self.send_frame(frame)

    def send_routed(self, destination, payload, timeout, flags=FLAG_LOGGABLE):
        deadline = time.monotonic() + max(timeout, 0)
        with self.cond:
            entry = self.windows.get(destination)
            if entry is None:
                entry = [self.window_size, self.router.new_key()]
                self.windows[destination] = entry
                self.keys[entry[1]] = destination
            while entry[0] <= 0 and not self.closed:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    self.events.add("window_closed", link=self.name, destination=str(destination))
                    return 0
                self.cond.wait(min(remaining, 0.25))
            if self.closed:
                return -1
            frame = Frame(self.router.node_id, self.router.router_id, destination, payload, key=entry[1], flags=flags)
            entry[0] -= frame.length
        if not self.send_frame(frame):
            return -1
        return len(payload)

    def send_window(self, destination):
        with self.cond:
            entry = self.windows.get(Address(*destination))
            return None if entry is None else entry[0]

    # ---- receiving ------------------------------------------------------
    def _read_loop(self):
        buffer = self.conn.buf
        try:
            while not self.closed:
                frames = decode_frames(buffer)
                for frame in frames:
                    self._handle(frame)
                if not frames:
                    self.conn.fill(time.monotonic() + 1.0)
        except FrameError as e:
            self.close("bad frame: %s" % e)
        except Closed as e:
            self.close("read: %s" % e)
        except Exception as e:  # a fault of ours must not hang the test
            self.close("internal error: %r" % e)

    def _handle(self, frame):
        r = self.router
        self.events.add("frame_in", link=self.name, src=str(frame.src), dst=str(frame.dst), key=frame.key,
                        flags=frame.flags, ttl=frame.ttl, length=frame.length,
                        payload=frame.payload.decode("latin-1"))
        if frame.dst.node != r.node_id:
            self.events.add("dropped", link=self.name, reason="foreign node", dst=str(frame.dst))
            return
        if frame.src_router == r.router_id:
            self.events.add("dropped", link=self.name, reason="spoofed source router", dst=str(frame.dst))
            return
        if frame.dst.router not in (1, r.router_id) and hub_forward(self, frame):
            return
        if frame.dst.router not in (1, r.router_id):
            self.events.add("dropped", link=self.name, reason="no route", dst=str(frame.dst))
            if frame.dst.handler == ROUTER_HANDLER:
                text = frame.payload.decode("latin-1")
                if text.startswith("QA|"):
                    self.send_control("NAK|" + text.split("|")[1])
            else:
                self.send_control("NAK|%s" % str(frame.dst))
            return
        if frame.dst.handler == ROUTER_HANDLER:
            self._control(frame)
            return
        with r.lock:
            mailbox = r.mailboxes.get(frame.dst.handler)
        if mailbox is None:
            self.events.add("undeliverable", link=self.name, dst=str(frame.dst),
                            payload=frame.payload.decode("latin-1"))
            self.send_control("NAK|%s" % str(frame.dst))
            return
        count = r.count_received(frame.src_router, frame.key, frame.length)
        if count:
            self._acknowledge("RA|%d|%d" % (count, frame.key))
        mailbox.deliver(frame)

    def _acknowledge(self, text):
        delay = self.router.ra_delay_ms
        if delay <= 0:
            self.send_control(text)
            return
        self.events.add("ra_withheld", link=self.name, payload=text, ms=delay)
        self.router.hold_ra(self, text, delay)

    def _control(self, frame):
        text = frame.payload.decode("latin-1")
        fields = text.split("|")
        kind = fields[0]
        self.events.add("control_in", link=self.name, payload=text, src=str(frame.src))
        if kind == "RA":
            amount = _int(fields[1] if len(fields) > 1 else "")
            key = _int(fields[2] if len(fields) > 2 else "") & 0xFFFFFFFF
            with self.cond:
                destination = self.keys.get(key)
                if destination is not None:
                    self.windows[destination][0] += amount
                    self.cond.notify_all()
        elif kind == "PING":
            self.send_control("PONG")
        elif kind == "NAK":
            destination = Address.parse(fields[1] if len(fields) > 1 else "")
            with self.cond:
                entry = self.windows.get(destination)
                if entry is not None:
                    entry[0] = self.window_size
                    self.cond.notify_all()
        elif kind == "QA":
            address = Address.parse(fields[1] if len(fields) > 1 else "")
            if address.router == self.router.router_id:
                with self.router.lock:
                    alive = address.handler in self.router.mailboxes
                self.send_control(("UNNAK|%s" if alive else "NAK|%s") % str(address))
        # PONG, UNNAK, RCM and RRM are recorded only.

    def _ping_loop(self):
        while not self.closed:
            with self.cond:
                self.cond.wait_for(lambda: self.closed, timeout=self.ping_interval)
            if self.closed:
                return
            self.send_control("PING")

    def close(self, reason):
        with self.cond:
            if self.closed:
                return
            self.closed = True
            self.close_reason = reason
            self.cond.notify_all()
        self.conn.close()
        self.router.remove_link(self)
        self.events.add("link_down", link=self.name, reason=reason)
        for callback in self.on_close:
            try:
                callback(self, reason)
            except Exception:
                pass


def hub_forward(link, frame):
    """The hub: a frame for another client router linked here goes on to it
    unchanged (its source, key, flags and TTL), so the two routers keep their
    own send windows and "RA" counts end to end. False when no such link."""
    other = link.router.link_to(frame.dst.router)
    if other is None or other is link or other.closed:
        return False
    if frame.ttl < 2 or frame.ttl > 5:
        link.events.add("dropped", link=link.name, reason="ttl", dst=str(frame.dst))
        return True
    frame.ttl -= 1
    link.events.add("hub", link=link.name, to=other.name, src=str(frame.src), dst=str(frame.dst),
                    length=frame.length)
    other.send_frame(frame)
    return True


def _int(text):
    text = text.strip()
    sign = -1 if text.startswith("-") else 1
    digits = ""
    for ch in text.lstrip("+-"):
        if not ch.isdigit():
            break
        digits += ch
    return sign * int(digits) if digits else 0
