"""A representative's shell console: it asks a member's "remote_shell"
grant of the client, opens a router stream to the grant's "server_address",
runs the connection handshake and then speaks remote-shell messages.

Handshake, one stream payload each: the server's "server hello", the
console's "client hello", the server's offer (escaped map of "guid",
"namedActions", "viewerScrolling"), the console's answer (escaped map of
"context", "authToken", "preferredShells") and the server's "0 success".

Messages: the type number, ":", the payload's length, ":", the payload (an
escaped map). Types: 1 output ("p"), 2 key input ("i"), 3 window size
("rows", "columns"), 4 scroll position, 5 contents request, 6 named action,
7 connection status ("status").

The Director answers the client's token check from the consoles it knows:
"GetMasterGSNumberForAddress" names the member whose console owns the
address, and "IsGSNumberWithinConference" says whether a member is listed.

Control commands:
  shell_open {from_gsnumber, address?, token?, token_from?, context?,
              preferredShells?, wait_ms?}   without address: the member's grant
                          first (its authToken unless token is given; with
                          token_from, that member's grant); answers the
                          console number and address, the server's address,
                          the offer and the server's last word
  shell_raw {shell, data}        one payload as it is
  shell_type {shell, text}       key input
  shell_resize {shell, rows, columns}
  shell_read {shell, until?, wait_ms?}  the output so far (with until: once it
                          holds that text) and the other messages' maps
  shell_close {shell}
"""

import threading
import time

from . import escaped, streams
from .frames import Address

MAX_PAYLOAD = 1048576
TYPE_DATA, TYPE_KEY, TYPE_SIZE, TYPE_SCROLL, TYPE_CONTENTS, TYPE_ACTION, TYPE_STATUS = range(1, 8)

_lock = threading.Lock()


def encode(kind, values):
    payload = escaped.map_to_text(values).encode("latin-1")
    return b"%d:%d:" % (kind, len(payload)) + payload


class Decoder:
    """Cuts a byte stream into (type, map) messages."""

    def __init__(self):
        self.pending = b""
        self.failed = False

    def feed(self, data):
        self.pending += data
        out = []
        while not self.failed:
            first = self.pending.find(b":")
            if first < 0:
                break
            second = self.pending.find(b":", first + 1)
            if second < 0:
                break
            kind_text, length_text = self.pending[:first], self.pending[first + 1:second]
            if not kind_text.isdigit() or int(kind_text) == 0 or not length_text.isdigit() \
                    or str(int(length_text)).encode() != length_text or int(length_text) > MAX_PAYLOAD:
                self.failed = True
                break
            length = int(length_text)
            if len(self.pending) < second + 1 + length:
                break
            payload = self.pending[second + 1:second + 1 + length]
            self.pending = self.pending[second + 1 + length:]
            out.append((int(kind_text), escaped.text_to_map(payload.decode("latin-1"))))
        return out


class Console:
    def __init__(self, appliance, number, gsnumber, stream):
        self.appliance = appliance
        self.number = number
        self.gsnumber = gsnumber
        self.stream = stream
        self.decoder = Decoder()
        self.output = ""
        self.others = []
        self.offer = {}
        self.ended = False

    @property
    def address(self):
        return str(self.stream.mailbox.address)

    def handshake(self, answer, wait_s):
        """The server's last payload: "0 success" when it took the token."""
        got = self._payload(wait_s)
        if got != "server hello":
            return got
        self.stream.write(b"client hello", wait_s)
        offer = self._payload(wait_s)
        self.offer = escaped.text_to_map(offer)
        self.stream.write(escaped.map_to_text(answer).encode("latin-1"), wait_s)
        return self._payload(wait_s)

    def _payload(self, wait_s):
        n, data = self.stream.read(wait_s)
        if n < 0:
            self.ended = True
            return "<end>"
        return data.decode("latin-1") if n > 0 else "<silence>"

    def send(self, kind, values):
        data = encode(kind, values)
        for at in range(0, max(len(data), 1), streams.MAX_STREAM_BODY):
            if self.stream.write(data[at:at + streams.MAX_STREAM_BODY], 10.0) < 0:
                return False
        return True

    def read(self, until, wait_s):
        deadline = time.monotonic() + wait_s
        while not self.ended:
            if until is not None and until in self.output:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            n, data = self.stream.read(min(left, 1.0) if until is not None else 0)
            if n < 0:
                self.ended = True
                break
            if n == 0 and until is None:
                break
            for kind, values in self.decoder.feed(data):
                if kind == TYPE_DATA:
                    self.output += values.get("p", "")
                else:
                    self.others.append({"type": kind, "values": values})
        return {"output": self.output, "others": self.others, "ended": self.ended,
                "found": until is None or until in self.output}


def consoles(appliance):
    with _lock:
        table = getattr(appliance, "shell_consoles", None)
        if table is None:
            table = appliance.shell_consoles = {}
        return table


def member_of_console(appliance, address_text):
    """The member whose console owns the router address, "" for none."""
    wanted = Address.parse(address_text)
    for console in list(consoles(appliance).values()):
        if not console.stream.eof and console.stream.mailbox.address == wanted:
            return console.gsnumber
    return ""


def _grant(appliance, gsnumber, wait_s):
    from . import conference
    since = len(appliance.events)
    request_id = "shell-%d" % since
    conference.control(appliance, "grant_request", {"service": "remote_shell", "from_gsnumber": gsnumber,
                                                    "request_id": request_id})
    deadline = time.monotonic() + wait_s
    while True:
        event = appliance.events.wait("grant_reply", max(0.0, deadline - time.monotonic()), since)
        if event is None:
            raise TimeoutError("no remote_shell grant for %s" % gsnumber)
        values = event["values"]
        since = event["seq"] + 1
        if values.get("request_id") == request_id:
            if values.get("granted") != "1":
                raise ValueError("remote_shell refused: %s" % values.get("reason", ""))
            return escaped.text_to_map(values.get("grant_info", ""))


def control(appliance, cmd, r):
    """The console's control commands; None when cmd is not one."""
    if not isinstance(cmd, str) or not cmd.startswith("shell_"):
        return None
    wait_s = min(int(r.get("wait_ms", 10000)), 60000) / 1000.0
    table = consoles(appliance)
    if cmd == "shell_open":
        gsnumber = str(r.get("from_gsnumber", ""))
        address, token = r.get("address"), r.get("token")
        if "token_from" in r:
            # Another member's grant: its token and address, this member's console.
            grant = _grant(appliance, str(r["token_from"]), wait_s)
            address, token = grant.get("server_address", ""), grant.get("authToken", "")
        if address is None:
            grant = _grant(appliance, gsnumber, wait_s)
            address = grant.get("server_address", "")
            if token is None:
                token = grant.get("authToken", "")
        stream = streams.create_stream(appliance.router, Address.parse(address), wait_s, name="shell-console")
        if stream is None:
            raise ValueError("no stream to %s" % address)
        with _lock:
            number = len(table) + 1
            console = table[number] = Console(appliance, number, gsnumber, stream)
        answer = {"authToken": token or ""}
        for key in ("context", "preferredShells"):
            if key in r:
                answer[key] = str(r[key])
        last = console.handshake(answer, wait_s)
        # The token is not recorded: the event shows its length only.
        appliance.events.add("shell_open", shell=number, gsnumber=gsnumber, address=console.address,
                             result=last, token_length=len(token or ""))
        return {"shell": number, "offer": console.offer, "result": last, "address": console.address,
                "server_address": str(address)}
    console = table.get(int(r.get("shell", len(table))))
    if console is None:
        raise ValueError("no such shell console")
    if cmd == "shell_raw":
        return {"result": console.stream.write(str(r.get("data", "")).encode("latin-1"), wait_s)}
    if cmd == "shell_type":
        return {"result": console.send(TYPE_KEY, {"i": str(r.get("text", ""))})}
    if cmd == "shell_resize":
        return {"result": console.send(TYPE_SIZE, {"rows": str(int(r.get("rows", 25))),
                                                   "columns": str(int(r.get("columns", 80)))})}
    if cmd == "shell_read":
        return console.read(r.get("until"), wait_s)
    if cmd == "shell_close":
        console.stream.close()
        console.ended = True
        return {}
    raise ValueError("unknown command %r" % cmd)
