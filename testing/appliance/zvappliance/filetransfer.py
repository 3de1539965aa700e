"""The representative's side of the file-transfer engine's streams.

A requester opens a router stream to the engine's listener and writes one
request: an escaped map with "request", "token" and the request's own keys,
as one payload without a line end. "mkdir" and "rename" are answered with
raw payloads ("success" or "failed", then one more payload); a listing comes
back as lines ended by "\\n" in one raw deflate stream (no zlib header),
which may be cut anywhere across payloads.

  ft_request {address, request, reply: "payloads" | "lines", wait_ms?}
      opens a stream to address, writes request (a map, or a text sent as it
      is), then collects what comes back until the stream ends or nothing
      arrives for wait_ms (10000); answers {"payloads": [...]} or
      {"lines": [...], "rest": text after the last line end}, with "ended"
      (whether the engine ended the stream).
  ft_serve {answers?}
      opens a file-transfer listener of the appliance's own (its address is
      answered) that records every request map as an "ft_request_in" event
      and answers by kind: answers maps a request word to a list of payloads,
      "silence" (nothing; the stream stays open until the requester goes) or
      "close"; without an entry a request gets silence. Default answers:
      "mkdir" ["success"], "rename" ["success", the parent of "path" and
      "newName"].
"""

import threading
import time
import zlib

from . import escaped
from .frames import Address, MAX_STREAM_BODY
from .streams import Listener, create_stream

MAX_WAIT_MS = 600000
# A listing is inflated up to this many bytes (an engine's answer never
# comes near it); more is an error, never memory without bound.
MAX_INFLATED = 64 * 1024 * 1024


def request_payload(request):
    """The request's bytes: a map as escaped map text, a text as it is."""
    if isinstance(request, dict):
        text = escaped.map_to_text({str(k): str(v) for k, v in request.items()})
    else:
        text = str(request)
    data = text.encode("latin-1")
    if len(data) > MAX_STREAM_BODY:
        raise ValueError("a request is one payload of at most %d bytes" % MAX_STREAM_BODY)
    return data


class LineInflater:
    """Raw inflate of payloads as they come, split into lines."""

    def __init__(self, limit=MAX_INFLATED):
        self.inflater = zlib.decompressobj(-15)
        self.limit = limit
        self.total = 0
        self.pending = b""
        self.lines = []

    def feed(self, data):
        out = self.inflater.decompress(data, self.limit - self.total + 1)
        if self.inflater.unconsumed_tail or self.total + len(out) > self.limit:
            raise ValueError("listing inflates beyond %d bytes" % self.limit)
        self.total += len(out)
        self.pending += out
        *complete, self.pending = self.pending.split(b"\n")
        self.lines.extend(line.decode("latin-1") for line in complete)
        return self.lines


def collect(stream, reply, wait_s):
    """What comes back on stream: payloads or inflated lines, until the end
    of the stream or wait_s without anything."""
    payloads = []
    inflater = LineInflater() if reply == "lines" else None
    ended = False
    while True:
        length, data = stream.read(wait_s)
        if length < 0:
            ended = True
            break
        if length == 0 and not data:
            break
        if inflater is not None:
            inflater.feed(bytes(data))
        else:
            payloads.append(bytes(data).decode("latin-1"))
    if inflater is not None:
        return {"lines": inflater.lines, "rest": inflater.pending.decode("latin-1"), "ended": ended}
    return {"payloads": payloads, "ended": ended}


def ft_request(appliance, r):
    address = Address.parse(str(r.get("address", "")))
    if address.router == 0 or address.handler == 0:
        raise ValueError("address is node:router:handler of the engine's listener")
    reply = r.get("reply", "payloads")
    if reply not in ("payloads", "lines"):
        raise ValueError('reply is "payloads" or "lines"')
    payload = request_payload(r.get("request", {}))
    wait_s = min(int(r.get("wait_ms", 10000)), MAX_WAIT_MS) / 1000.0
    started = time.monotonic()
    stream = create_stream(appliance.router, address, wait_s, appliance.events, name="ft-request")
    if stream is None:
        raise ValueError("no stream to %s" % str(address))
    try:
        if stream.write(payload, wait_s) < 0:
            raise ValueError("the request could not be written")
        result = collect(stream, reply, wait_s)
    finally:
        stream.close()
    appliance.events.add("ft_reply", address=str(address), ms=int((time.monotonic() - started) * 1000),
                         **{k: v for k, v in result.items() if k != "lines"})
    return result


def _default_rename(request):
    path = request.get("path", "").rstrip("/")
    return ["success", path[:path.rfind("/") + 1] + request.get("newName", "")]


def serve_one(appliance, stream, answers, name):
    length, data = stream.read(10.0)
    if length <= 0:
        stream.close()
        return
    request = escaped.text_to_map(bytes(data).decode("latin-1"))
    appliance.events.add("ft_request_in", listener=name, request=request)
    kind = request.get("request", "")
    answer = answers.get(kind, "silence")
    if answer == "rename-default":
        answer = _default_rename(request)
    if answer == "close":
        stream.close()
        return
    if isinstance(answer, list):
        for payload in answer:
            if stream.write(str(payload).encode("latin-1")) < 0:
                return
        stream.close()
        return
    # silence: hold the stream until the requester ends it (bounded).
    deadline = time.monotonic() + 60.0
    while time.monotonic() < deadline:
        length, _ = stream.read(1.0)
        if length < 0:
            return
    stream.close()


def ft_serve(appliance, r):
    answers = {"mkdir": ["success"], "rename": "rename-default"}
    given = r.get("answers") or {}
    if not isinstance(given, dict):
        raise ValueError("answers maps a request word to payloads, \"silence\" or \"close\"")
    for kind, answer in given.items():
        if not (answer in ("silence", "close") or isinstance(answer, list)):
            raise ValueError("the answer to %r is a list of payloads, \"silence\" or \"close\"" % kind)
        answers[kind] = answer
    name = "ft-server"
    listener = Listener(appliance.router, 0, appliance.events, name=name)

    def run():
        while True:
            stream = listener.accept(1.0)
            if stream is not None:
                threading.Thread(target=serve_one, args=(appliance, stream, answers, name), daemon=True,
                                 name="ft-serve-one").start()
    threading.Thread(target=run, name="ft-serve", daemon=True).start()
    return {"address": str(listener.address)}


COMMANDS = {"ft_request": ft_request, "ft_serve": ft_serve}


def control(appliance, cmd, r):
    handler = COMMANDS.get(cmd)
    if handler is None:
        raise ValueError("unknown command %r" % cmd)
    return handler(appliance, r)
