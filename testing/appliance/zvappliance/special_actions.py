"""Chunked answers of the brain, as the client's special-action factory asks
for its custom actions ("SDSpecialActions" "EnumCustomSpecialActions").

  chunked_reply {service, action, values, chunk_bytes?, gskey?, silent?, count?}
      The next requests of that service and action are answered to their
      "responseAddress": the escaped map of values in the compressed-string
      envelope (0xBC, the text's length as 4 bytes little-endian, a zlib
      stream ended by a sync flush whose last byte is written as 0), cut into
      slices of chunk_bytes (default 4096). Each slice goes as its own reply,
      an escaped map without a service line: "chunk" = the slice, "gskey" =
      the session's key (or the given one), "more" = "1" on every slice but
      the last, which has "more" = "0". silent: recorded, never answered.
      count: used up after that many requests (none: kept).

Events: "chunked_request" (service, action, values) for every request a rule
took, "chunked_sent" (chunks, length) once its slices are written.
"""

import struct
import zlib

from . import escaped
from .frames import Address


def envelope(text):
    """The compressed-string envelope of a text (str of bytes in latin-1)."""
    data = text.encode("latin-1")
    if not data:
        return b""
    z = zlib.compressobj()
    stream = z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)
    return b"\xbc" + struct.pack("<I", len(data)) + stream[:-1] + b"\x00"


def chunk_replies(values, chunk_bytes, gskey):
    """The reply payloads (bytes) carrying values in slices."""
    whole = envelope(escaped.map_to_text({k: str(v) for k, v in values.items()}))
    size = max(1, int(chunk_bytes))
    slices = [whole[i:i + size] for i in range(0, len(whole), size)] or [b""]
    replies = []
    for i, slice in enumerate(slices):
        more = "1" if i + 1 < len(slices) else "0"
        reply = {"chunk": slice.decode("latin-1"), "gskey": gskey, "more": more}
        replies.append(escaped.map_to_text(reply).encode("latin-1"))
    return replies


def _rules(appliance):
    with appliance.lock:
        if not hasattr(appliance, "chunked_rules"):
            appliance.chunked_rules = []
        return appliance.chunked_rules


def _take_rule(appliance, service, action):
    rules = _rules(appliance)
    with appliance.lock:
        for rule in rules:
            if rule["service"] == service and rule["action"] == action:
                if rule.get("count") is not None:
                    rule["count"] = int(rule["count"]) - 1
                    if rule["count"] <= 0:
                        rules.remove(rule)
                return dict(rule)
    return None


def handles(appliance, service, action):
    rules = _rules(appliance)
    with appliance.lock:
        return any(r["service"] == service and r["action"] == action for r in rules)


def handle(appliance, session, service, values):
    rule = _take_rule(appliance, service, values.get("action", ""))
    if rule is None:
        return
    appliance.events.add("chunked_request", service=service, action=values.get("action", ""), values=values,
                         session=session.number if session else None)
    if rule.get("silent"):
        return
    target = Address.parse(values.get("responseAddress", ""))
    if target.router == 0:
        appliance.events.add("no_response_address", service=service, action=values.get("action", ""))
        return
    gskey = rule["gskey"] if rule.get("gskey") is not None else values.get("gskey", "")
    replies = chunk_replies(rule.get("values", {}), rule.get("chunk_bytes", 4096), gskey)
    length = 0
    for payload in replies:
        result = appliance.router.write(target, payload, 10.0)
        if result <= 0:
            appliance.events.add("chunked_sent", chunks=len(replies), length=length, failed=True)
            return
        length += len(payload)
    appliance.events.add("chunked_sent", chunks=len(replies), length=length, failed=False)


def control(appliance, cmd, r):
    if cmd != "chunked_reply":
        return None
    rule = {"service": str(r["service"]), "action": str(r["action"]),
            "values": {str(k): str(v) for k, v in dict(r.get("values", {})).items()},
            "chunk_bytes": int(r.get("chunk_bytes", 4096)), "gskey": r.get("gskey"),
            "silent": bool(r.get("silent", False)), "count": r.get("count")}
    _rules(appliance).append(rule)
    return {}
