"""The appliance's side of a pinned client in the passive connection type:
the appliance connects to the client's listening port and is the TLS server
there, with the certificate it pushed as "pct" ("own") or with one of
another CA ("other"). Then the four framed messages: the client's protocol
version and info map, the appliance's request, the client's reply. Each
connection ends in one "passive_in" event with what the client sent."""

import base64
import os
import socket
import ssl
import struct
import subprocess
import threading
import time

from . import escaped, front

TAG = b"msg:"


def pem_to_der(path):
    with open(path) as f:
        text = f.read()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return base64.b64decode("".join(body.split()))


def own_der(appliance):
    return pem_to_der(appliance.certificates[2])


_other_lock = threading.Lock()


def other_certificate(appliance):
    """A server certificate for the same names from another CA, made once."""
    d = os.path.join(appliance.workdir, "passive-other")
    with _other_lock:
        if not os.path.exists(os.path.join(d, "server.key")):
            os.makedirs(d, exist_ok=True)
            front.write_certificates(d)
    return os.path.join(d, "server.pem"), os.path.join(d, "server.key")


def frame(payload):
    return TAG + struct.pack("<i", len(payload)) + payload


def read_frame(tls):
    head = _read_exact(tls, 8)
    if head[:4] != TAG:
        raise ValueError("not a framed message")
    (size,) = struct.unpack("<i", head[4:])
    return _read_exact(tls, size)


def _read_exact(tls, n):
    out = b""
    while len(out) < n:
        chunk = tls.recv(n - len(out))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def request_payload(r):
    """The request: "payload" (latin-1 text, as it is) or a map of "action"
    and, when given, "details" as "spawnSessionDetails"."""
    if "payload" in r:
        return r["payload"].encode("latin-1")
    values = {}
    if r.get("action") is not None:
        values["action"] = r["action"]
    if r.get("details") is not None:
        values["spawnSessionDetails"] = r["details"]
    return escaped.map_to_text(values).encode("latin-1")


def connect(appliance, r):
    """One exchange with the client's listener; returns the event's fields.
    With "bare", one framed message each way after the handshake (the
    reference of the benchmark)."""
    port = int(r["port"])
    which = r.get("certificate", "own")
    if which == "own":
        cert, key = appliance.certificates[2], appliance.certificates[3]
    elif which == "other":
        cert, key = other_certificate(appliance)
    else:
        raise ValueError("certificate is own or other")
    context = front.server_context(cert, key)
    result = {"port": port, "certificate": which, "received": []}
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    front.no_delay(raw)
    try:
        try:
            tls = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            result["handshake"] = "failed: %s" % e
            return result
        result["handshake"] = "ok"
        result["nodelay"] = bool(tls.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
        tls.settimeout(30)
        if r.get("bare"):
            # The reference exchange: one framed message each way.
            try:
                result["received"].append(read_frame(tls).decode("latin-1"))
                tls.sendall(frame(b"ok"))
            except (OSError, EOFError, ValueError) as e:
                result["ended"] = str(e)
            return result
        try:
            result["received"].append(read_frame(tls).decode("latin-1"))
            info = read_frame(tls).decode("latin-1")
            result["info"] = escaped.text_to_map(info)
            stall = int(r.get("stall_ms", 0))
            if stall > 0:
                # Say nothing for a while: the client's limit ends it first.
                tls.settimeout(stall / 1000.0)
                try:
                    more = tls.recv(1)
                    result["closed_while_stalled"] = not more
                except socket.timeout:
                    result["closed_while_stalled"] = False
                return result
            tls.sendall(frame(request_payload(r)))
            reply = read_frame(tls).decode("latin-1")
            result["reply"] = escaped.text_to_map(reply)
        except (OSError, EOFError, ValueError) as e:
            result["ended"] = str(e)
        return result
    finally:
        raw.close()


def control(appliance, cmd, r):
    if cmd != "passive_connect":
        return None
    started = time.monotonic()
    result = connect(appliance, r)
    result["elapsed_ms"] = int((time.monotonic() - started) * 1000)
    appliance.events.add("passive_in", **result)
    return result
