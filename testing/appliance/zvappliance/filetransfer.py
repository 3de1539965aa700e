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
      "newName"]. With root, "get files" and "put files" are served from
      that directory; with relay (and root) a "put files" takes its bytes
      through the node's content relay (relay.py). With root and
      download_token, "get anonymous file" with that token is sent every
      regular file directly in root (sorted by name); any other token, or
      none set, is refused as the engine refuses one: the stream ends
      without an answer (an "ft_anonymous_refused" event). With
      hold_after too, each such download stops after that many bytes of its
      first file (an "ft_send_held" event) until ft_release.
  ft_release {}
      lets every held download go on; answers how many were released.
"""

import hashlib
import hmac
import os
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


# Requests whose scripted answer is a list of deflated lines, not payloads.
LINE_ANSWERS = ("get directory listing", "delete files")


def serve_one(appliance, stream, answers, name):
    length, data = stream.read(10.0)
    if length <= 0:
        stream.close()
        return
    request = escaped.text_to_map(bytes(data).decode("latin-1"))
    appliance.events.add("ft_request_in", listener=name, request=request)
    kind = request.get("request", "")
    root = answers.get("<root>")
    if root and kind == "get files":
        wanted = [_beneath(root, f) for f in escaped.split_list(request.get("filenames", ""), ";")]
        send_files(appliance, stream, [f for f in wanted if f is not None and os.path.isfile(f)])
        return
    if root and kind == "get anonymous file":
        expected = answers.get("<download_token>") or ""
        given = request.get("token", "")
        if not expected or not hmac.compare_digest(given.encode("latin-1"), expected.encode("latin-1")):
            appliance.events.add("ft_anonymous_refused", listener=name)
            stream.close()
            return
        hold = None
        if answers.get("<hold_after>") is not None:
            hold = Hold(appliance, answers["<hold_after>"])
        send_files(appliance, stream, _anonymous_files(root), hold=hold)
        return
    if root and kind == "put files":
        save_to = _beneath(root, request.get("saveToPath", "")) or root
        receive_files(appliance, stream, save_to, relay=bool(answers.get("<relay>")))
        return
    answer = answers.get(kind, "silence")
    if answer == "rename-default":
        answer = _default_rename(request)
    if answer == "close":
        stream.close()
        return
    if isinstance(answer, list) and kind in LINE_ANSWERS:
        # These answers are lines on a deflating stream; the stream then ends.
        z = ZStream(stream)
        for line in answer:
            if not z.send_line(str(line)):
                return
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


class Hold:
    """A sender that stops after some bytes of its first file until
    ft_release (bounded: it goes on by itself after HOLD_LIMIT_S)."""

    HOLD_LIMIT_S = 300.0

    def __init__(self, appliance, after):
        self.appliance = appliance
        self.after = int(after)
        self.released = threading.Event()
        with _holds_lock:
            _holds.setdefault(id(appliance), []).append(self)

    def wait(self):
        self.appliance.events.add("ft_send_held", bytes=self.after)
        self.released.wait(self.HOLD_LIMIT_S)


_holds_lock = threading.Lock()
_holds = {}


def ft_release(appliance, r):
    with _holds_lock:
        held = _holds.pop(id(appliance), [])
    for hold in held:
        hold.released.set()
    return {"released": len(held)}


def _anonymous_files(root):
    """The regular files directly in root, by name; no link is followed."""
    root = os.path.realpath(root)
    names = sorted(n for n in os.listdir(root)
                   if os.path.isfile(os.path.join(root, n)) and not os.path.islink(os.path.join(root, n)))
    return [os.path.join(root, n) for n in names]


def ft_serve(appliance, r):
    answers = {"mkdir": ["success"], "rename": "rename-default"}
    given = r.get("answers") or {}
    if not isinstance(given, dict):
        raise ValueError("answers maps a request word to payloads, \"silence\" or \"close\"")
    for kind, answer in given.items():
        if not (answer in ("silence", "close") or isinstance(answer, list)):
            raise ValueError("the answer to %r is a list of payloads, \"silence\" or \"close\"" % kind)
        answers[kind] = answer
    if r.get("root"):
        answers["<root>"] = str(r["root"])
    answers["<relay>"] = bool(r.get("relay"))
    if r.get("download_token"):
        answers["<download_token>"] = str(r["download_token"])
    if r.get("hold_after") is not None:
        answers["<hold_after>"] = int(r["hold_after"])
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


# ---- the transfer exchange -----------------------------------------------------
TRAILER = 256
PARTIAL = ".n$t"


def resume_tag(size, mtime):
    return "$!^NS_RESUME^!$|size:%d|mtime:%d" % (size, mtime)


def padded(tag):
    return tag + " " * (TRAILER - len(tag)) if len(tag) < TRAILER else tag


class ZStream:
    """Lines and bytes on a stream through raw deflate both ways; every
    flush ends a sync block."""

    def __init__(self, stream, limit=MAX_INFLATED):
        self.stream = stream
        self.deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
        self.inflater = zlib.decompressobj(-15)
        self.pending = b""
        self.limit = limit
        self.ended = False

    def write(self, data, flush=True):
        out = self.deflater.compress(data)
        if flush:
            out += self.deflater.flush(zlib.Z_SYNC_FLUSH)
        for i in range(0, len(out), MAX_STREAM_BODY):
            if self.stream.write(out[i:i + MAX_STREAM_BODY], 20.0) < 0:
                return False
        return True

    def send_line(self, text):
        return self.write(text.encode("latin-1") + b"\n")

    def send_map(self, pairs):
        return self.send_line(escaped.map_to_text({str(k): str(v) for k, v in pairs.items()}))

    def _fill(self, wait_s):
        length, data = self.stream.read(wait_s)
        if length < 0:
            self.ended = True
        if length < 0 or (length == 0 and not data):
            return False
        self.pending += self.inflater.decompress(bytes(data), self.limit)
        if self.inflater.unconsumed_tail:
            raise ValueError("a stream inflates beyond %d bytes" % self.limit)
        return True

    def ended_within(self, wait_s):
        """Whether the stream ends within wait_s; what arrives meanwhile is kept."""
        if not self.ended:
            self._fill(wait_s)
        return self.ended

    def read_line(self, wait_s=30.0):
        """A line without its end; None at the end of the stream."""
        while b"\n" not in self.pending:
            if not self._fill(wait_s):
                return None
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode("latin-1")

    def read_map(self, wait_s=30.0):
        line = self.read_line(wait_s)
        return None if line is None else escaped.text_to_map(line)

    def read_some(self, most, wait_s=30.0):
        while not self.pending:
            if not self._fill(wait_s):
                return b""
        out, self.pending = self.pending[:most], self.pending[most:]
        return out


def _beneath(root, path):
    """path when it lies beneath root (no "..", no link on the way), else None."""
    root = os.path.realpath(root)
    full = os.path.normpath(path)
    if ".." in path.split("/") or not (full == root or full.startswith(root.rstrip("/") + "/")):
        return None
    parent = os.path.dirname(full)
    if os.path.realpath(parent) != parent:
        return None
    return full


def _accept_data(listener, control, wait_s):
    """The sender's data stream, or None when the control stream ends first
    or wait_s passes."""
    deadline = time.monotonic() + wait_s
    while time.monotonic() < deadline:
        data_stream = listener.accept(0.2)
        if data_stream is not None:
            return data_stream
        if control.ended_within(0.05):
            return None
    return None


def receive_files(appliance, stream, dest, resume=True, cancel_after=None, keep_partial=False, relay=False):
    """The receiving end of a transfer on stream (the engine sends); with
    relay the bytes come through the node's content relay."""
    control = ZStream(stream)
    result = {"files": [], "mkdirs": [], "errors": [], "offsets": [], "statuses": [], "refused": False}
    if relay:
        control.send_line("")
        data_stream = data = None
        resume = False
    else:
        listener = Listener(appliance.router, 0, appliance.events, name="ft-data")
        control.send_line(str(listener.address))
        data_stream = _accept_data(listener, control, 20.0)
        if data_stream is None and control.ended:
            # The sender ended the request unanswered: a refusal.
            appliance.router.remove_mailbox(listener.mailbox)
            stream.close()
            result["refused"] = True
            appliance.events.add("ft_received", **result)
            return result
        if data_stream is None:
            raise ValueError("the sender opened no data stream")
        data = ZStream(data_stream)
    for _ in range(3):
        if control.read_line() is None:
            raise ValueError("the opening lines ended early")
    control.send_line("unix")
    control.send_line(dest)
    control.send_line("dir" if os.path.isdir(dest) else "file")
    if control.read_line() is None:
        raise ValueError("the remote paths never came")
    while True:
        command = control.read_map()
        if command is None:
            break
        cmd = command.get("cmd", "")
        if cmd == "error":
            result["errors"].append(command.get("failureReason", ""))
            continue
        if cmd == "mkdir":
            path = _beneath(dest, command.get("path", "").rstrip("/"))
            if path is None:
                control.send_map({"cmd": "error", "error": "1", "failureReason": "outside the destination"})
                continue
            os.makedirs(path, exist_ok=True)
            result["mkdirs"].append(path)
            control.send_map({"cmd": ""})
            continue
        if cmd != "want file?":
            raise ValueError("unexpected command %r" % cmd)
        target = _beneath(dest, command.get("dest_filename", ""))
        size = int(command.get("src_filesize") or 0)
        if target is None:
            control.send_map({"cmd": "skip file", "error": "1", "failureReason": "outside the destination"})
            continue
        if os.path.isfile(target) and os.path.getsize(target) == size:
            control.send_map({"cmd": "need hash"})
            with open(target, "rb") as f:
                local = hashlib.md5(f.read()).hexdigest()
            answer = control.read_map()
            if answer is None:
                break
            if answer.get("hash") == local:
                control.send_map({"cmd": "skip identical file"})
                result["statuses"].append("identical")
                continue
        tag = padded(command.get("resume_tag", ""))
        partial = target + PARTIAL
        offset = 0
        if resume and command.get("enable_resume") == "1" and os.path.isfile(partial):
            p = os.path.getsize(partial)
            with open(partial, "r+b") as f:
                f.seek(max(p - TRAILER, 0))
                if p - TRAILER <= size and p > 8448 and f.read(TRAILER) == tag.encode("latin-1"):
                    offset = p - 7936
                    f.truncate(offset)
        if offset == 0 and os.path.exists(partial):
            os.remove(partial)
        result["offsets"].append(offset)
        control.send_map({"cmd": "do want file", "use_content_relay": "1" if relay else "0", "quav_to": str(offset)})
        answer = control.read_map()
        if answer is None or answer.get("cmd") != ("need relay info" if relay else "begin file"):
            result["statuses"].append("not begun")
            continue
        if relay:
            if not _receive_through_relay(appliance, control, result, target, partial, size - offset):
                break
            continue
        done = offset
        with open(partial, "ab") as f:
            while done < size:
                if cancel_after is not None and done >= cancel_after:
                    break
                most = size - done if cancel_after is None else min(size - done, max(cancel_after - done, 1))
                chunk = data.read_some(min(most, MAX_STREAM_BODY))
                if not chunk:
                    break
                f.write(chunk)
                done += len(chunk)
            if done < size:
                if keep_partial:
                    f.write(tag.encode("latin-1"))
                control.send_map({"status": "cancelled"})
                result["statuses"].append("cancelled")
                stop = True
            else:
                stop = False
        if stop:
            if not keep_partial:
                os.remove(partial)
            break
        status = control.read_line()
        if status == "finished":
            os.replace(partial, target)
            control.send_map({"status": "good"})
            result["files"].append(target)
            result["statuses"].append("good")
            continue
        if status == "error":
            result["errors"].append(control.read_line() or "")
        result["statuses"].append(status or "<eof>")
        if os.path.exists(partial) and not (status or "").startswith("cancelled-keep"):
            os.remove(partial)
        break
    if data_stream is not None:
        data_stream.close()
    stream.close()
    appliance.events.add("ft_received", **{k: v for k, v in result.items()})
    return result


def _receive_through_relay(appliance, control, result, target, partial, size):
    """One file through the relay; False when the transfer ends."""
    from .relay import read_chunks, relay_of
    relay = relay_of(appliance)
    behaviour = relay.behaviour
    if behaviour["mode"] == "refuse":
        control.send_map({"cmd": "relay info", "failure_message": behaviour["message"]})
        result["statuses"].append("refused")
        return False
    landing = Listener(appliance.router, 0, None, name="ft-relay-dest")
    try:
        token = relay.grant(landing.address, size)
        correlation = "rep-%d" % len(result["statuses"])
        control.send_map({"cmd": "relay info", "send_address": str(relay.listener.address), "token": token,
                          "correlation_id": correlation})
        chunks = landing.accept(20.0)
        if chunks is None:
            result["statuses"].append("no relay stream")
            return False
        with open(partial, "wb") as f:
            end, values, got = read_chunks(chunks, f.write, size)
        chunks.close()
    finally:
        appliance.router.remove_mailbox(landing.mailbox)
    status = control.read_line()
    if status == "finished" and end == "1" and got == size:
        os.replace(partial, target)
        control.send_map({"status": "good", "is_tag": values.get("is_tag", "")})
        result["files"].append(target)
        result["statuses"].append("good")
        return True
    if os.path.exists(partial):
        os.remove(partial)
    if status == "error":
        result["errors"].append(control.read_line() or "")
    message = values.get("failureMessage") or "the relay ended with %s after %d of %d bytes" % (end, got, size)
    control.send_map({"status": "error", "failure_message": message, "is_tag": values.get("is_tag", "")})
    result["statuses"].append("relay %s, sender %s" % (end, status or "<eof>"))
    return status in ("finished", "interrupted")


def send_files(appliance, stream, files, lines=None, cancel_after=None, keep_partial=False, hold=None):
    """The sending end of a transfer on stream (the engine receives):
    the given files, or raw lines after the opening. cancel_after: the first
    file is cancelled after that many bytes (its data stream closed, then
    "cancelled" or "cancelled-keep-partial"). hold: a Hold; the first file
    waits on it after its first hold.after bytes."""
    control = ZStream(stream)
    address = control.read_line()
    if address is None:
        raise ValueError("the receiver offered no data stream")
    data_stream = data = None
    if address:
        data_stream = create_stream(appliance.router, Address.parse(address), 20.0, appliance.events, name="ft-data")
        if data_stream is None:
            raise ValueError("no data stream to %s" % address)
        data = ZStream(data_stream)
    sizes = [os.path.getsize(f) for f in files]
    control.send_line(str(len(files)))
    control.send_line(str(sum(sizes)))
    control.send_line(escaped.join_list([str(f) for f in files], ";"))
    style, dest, kind = control.read_line(), control.read_line(), control.read_line()
    if kind is None:
        raise ValueError("the receiver's opening lines ended early")
    replies = []
    if lines is not None:
        control.send_line(escaped.join_list([dest], ";"))
        for line in lines:
            control.send_line(str(line))
        while True:
            reply = control.read_line(2.0)
            if reply is None:
                break
            replies.append(reply)
    else:
        remote = [dest.rstrip("/") + "/" + os.path.basename(f) if kind == "dir" else dest for f in files]
        control.send_line(escaped.join_list(remote, ";"))
        for path, target in zip(files, remote):
            st = os.stat(path)
            control.send_map({"cmd": "want file?", "dest_filename": target, "src_filename": path,
                              "src_filesize": st.st_size, "src_filedate": int(st.st_mtime), "enable_resume": "1",
                              "resume_tag": resume_tag(st.st_size, int(st.st_mtime)), "preserveFileInfo": "0"})
            answer = control.read_map() or {}
            if answer.get("cmd") == "need hash":
                with open(path, "rb") as f:
                    control.send_map({"hash": hashlib.md5(f.read()).hexdigest()})
                answer = control.read_map() or {}
            replies.append(answer.get("cmd", ""))
            if answer.get("cmd") != "do want file":
                continue
            offset = int(answer.get("quav_to") or 0)
            if answer.get("use_content_relay") == "1":
                ended = _send_through_relay(appliance, control, replies, path, offset)
                if ended is None:
                    break
            else:
                control.send_map({"cmd": "begin file"})
                with open(path, "rb") as f:
                    f.seek(offset)
                    if cancel_after is not None:
                        data.write(f.read(int(cancel_after)))
                        data_stream.close()
                        control.send_line("cancelled-keep-partial" if keep_partial else "cancelled")
                        replies.append("cancelled")
                        break
                    if hold is not None:
                        data.write(f.read(hold.after))
                        hold.wait()
                        hold = None
                    while True:
                        chunk = f.read(MAX_STREAM_BODY)
                        if not chunk:
                            break
                        data.write(chunk, flush=False)
                data.write(b"")
                control.send_line("finished")
            status = control.read_map() or {}
            replies.append(status.get("status", "<eof>"))
    if data_stream is not None:
        data_stream.close()
    stream.close()
    appliance.events.add("ft_sent", replies=replies)
    return {"replies": replies}


def _send_through_relay(appliance, control, replies, path, offset):
    """One file through the relay the receiver names; its end line is
    written; None when the transfer ends."""
    from .relay import PlainWriter
    control.send_map({"cmd": "need relay info"})
    info = control.read_map()
    if info is None or info.get("failure_message") or not info.get("send_address"):
        replies.append("relay refused")
        return None
    replies.append("relay info")
    relay_stream = create_stream(appliance.router, Address.parse(info["send_address"]), 20.0, None,
                                 name="ft-relay-send")
    if relay_stream is None:
        replies.append("no relay stream")
        return None
    out = PlainWriter(relay_stream)
    out.write(info.get("token", "").encode("latin-1") + b"\n")
    with open(path, "rb") as f:
        f.seek(offset)
        while out.sent:
            chunk = f.read(MAX_STREAM_BODY)
            if not chunk:
                break
            out.write(chunk)
    out.flush()
    relay_stream.close()
    control.send_line("finished" if out.sent else "interrupted")
    return True


def _open_request(appliance, r, request):
    address = Address.parse(str(r.get("address", "")))
    if address.router == 0 or address.handler == 0:
        raise ValueError("address is node:router:handler of the engine's listener")
    stream = create_stream(appliance.router, address, 20.0, appliance.events, name="ft-transfer")
    if stream is None:
        raise ValueError("no stream to %s" % str(address))
    if stream.write(request_payload(request), 20.0) < 0:
        stream.close()
        raise ValueError("the request could not be written")
    return stream


def ft_get(appliance, r):
    dest = str(r.get("dest", ""))
    if not os.path.isdir(dest):
        raise ValueError("dest is an existing directory")
    # The info map travels with the request; the engine hands it to the
    # transfer's events (an offered file's cause and token, say).
    info = escaped.map_to_text({str(k): str(v) for k, v in dict(r.get("info") or {}).items()})
    if r.get("anonymous"):
        request = {"request": "get anonymous file", "token": r.get("token", ""), "info": info}
    else:
        request = {"request": "get files", "token": r.get("token", ""), "info": info, "preserveFileInfo": "0",
                   "filenames": escaped.join_list([str(f) for f in r.get("filenames", [])], ";")}
    stream = _open_request(appliance, r, request)
    cancel_after = r.get("cancel_after")
    return receive_files(appliance, stream, dest, r.get("resume", True),
                         None if cancel_after is None else int(cancel_after), bool(r.get("keep_partial")),
                         bool(r.get("relay")))


def ft_put(appliance, r):
    files = [str(f) for f in r.get("files", [])]
    lines = r.get("lines")
    stream = _open_request(appliance, r, {"request": "put files", "token": r.get("token", ""), "info": "",
                                          "saveToPath": str(r.get("save_to", ""))})
    cancel_after = r.get("cancel_after")
    return send_files(appliance, stream, files, None if lines is None else [str(x) for x in lines],
                      None if cancel_after is None else int(cancel_after), bool(r.get("keep_partial")))


COMMANDS = {"ft_request": ft_request, "ft_serve": ft_serve, "ft_get": ft_get, "ft_put": ft_put,
            "ft_release": ft_release}


def control(appliance, cmd, r):
    handler = COMMANDS.get(cmd)
    if handler is None:
        raise ValueError("unknown command %r" % cmd)
    return handler(appliance, r)
