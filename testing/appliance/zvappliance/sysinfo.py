"""A representative's side of the client's "SystemInfo" service.

The representative has a mailbox of its own on the appliance's router. It
sends requests to the client's feeder ("respAddress" = its mailbox, unless a
test gives another) and turns every reply into an "si_reply" event; a large
reply comes as "Packet" messages ("key", "packet", "transmission" begin,
middle, end) whose joined "packet" values are a compressed-string envelope:

  0xBC, the text's length as 4 bytes little-endian, a zlib stream ended by
        a sync flush whose last byte is written as 0 (and dropped here)
  0xB0, the text itself
  anything else: the text itself

and the text is the reply's escaped map.

Commands (control.py hands them over):

  si_request {action, values?, from?, resp?, to?}
      values: further keys; from: the router ID the frame claims to come
      from (the representative's own router otherwise); resp: the
      "respAddress" text; to: the destination (the client's feeder).
  withhold_ra {ms}
      The router holds back each RA acknowledgement it owes a client link
      for ms milliseconds (0: from now on at once, and those held go now).

Events: "si_request" (what was sent), "si_reply" (action, catID, subcatID,
values, packets, key), "si_packet" (key, transmission, length),
"si_bad_reply" (reason).
"""

import struct
import threading
import zlib

from . import escaped
from .brain import build_payload, parse_payload
from .frames import Address, Frame

SERVICE = "SystemInfo"


def unpack_envelope(data):
    """The text of a compressed-string envelope (bytes in, str out)."""
    if not data:
        return ""
    if data[0] == 0xBC:
        if len(data) < 5:
            raise ValueError("short envelope")
        length = struct.unpack("<I", data[1:5])[0]
        text = zlib.decompressobj().decompress(data[5:-1], length + 1)
        if len(text) != length:
            raise ValueError("envelope says %d bytes, stream gave %d" % (length, len(text)))
        return text.decode("latin-1")
    if data[0] == 0xB0:
        return data[1:].decode("latin-1")
    return data.decode("latin-1")


class Assembler:
    """Puts packetised replies together, one buffer per key."""

    def __init__(self):
        self.buffers = {}
        self.counts = {}

    def add(self, values):
        """A whole reply's map, or None while packets are still coming."""
        key = values.get("key", "")
        transmission = values.get("transmission", "")
        piece = values.get("packet", "").encode("latin-1")
        if transmission == "begin" or key not in self.buffers:
            self.buffers[key] = bytearray()
            self.counts[key] = 0
        self.buffers[key] += piece
        self.counts[key] += 1
        if transmission != "end":
            return None
        data = bytes(self.buffers.pop(key))
        count = self.counts.pop(key)

        return escaped.text_to_map(unpack_envelope(data)), count


class Representative:
    def __init__(self, appliance):
        self.a = appliance
        self.mailbox = appliance.router.create_mailbox("sysinfo")
        self.assembler = Assembler()
        self.stopped = False
        threading.Thread(target=self._run, name="sysinfo-rep", daemon=True).start()

    def stop(self):
        self.stopped = True

    def request(self, r):
        values = {k: str(v) for k, v in dict(r.get("values", {})).items()}
        values["action"] = str(r.get("action", ""))
        values["respAddress"] = str(r["resp"]) if "resp" in r else str(self.mailbox.address)
        if "to" in r:
            target = Address.parse(r["to"])
        else:
            session = self.a.current()
            if session is None or session.feeder is None:
                raise ValueError("no client feeder to ask")
            target = session.feeder
        payload = build_payload(SERVICE, values)
        router = self.a.router
        if "from" in r:
            result = self._forged(target, payload, int(r["from"]))
        else:
            result = self.mailbox.write(target, payload)
        self.a.events.add("si_request", values=values, to=str(target), result=result,
                          forged_from=r.get("from"))
        return {"result": result, "to": str(target), "resp": values["respAddress"],
                "address": str(self.mailbox.address), "router_id": router.router_id}

    def _forged(self, target, payload, router_id):
        link = self.a.router.link_to(target.router)
        if link is None:
            return -1
        frame = Frame(self.a.router.node_id, router_id, target, payload, key=self.a.router.new_key())
        return len(payload) if link.send_frame(frame) else -1

    def _run(self):
        while not self.stopped:
            frame = self.mailbox.read(0.5)
            if frame is None:
                continue
            try:
                self._handle(frame)
            except Exception as e:  # a bad reply is the client's fault: record it, go on
                self.a.events.add("si_bad_reply", reason=repr(e))

    def _handle(self, frame):
        service, values = parse_payload(frame.payload)
        if service != SERVICE:
            self.a.events.add("si_bad_reply", reason="service %r" % service)
            return
        loggable = bool(frame.flags & 1)
        if values.get("action") == "Packet":
            self.a.events.add("si_packet", key=values.get("key", ""), transmission=values.get("transmission", ""),
                              length=len(values.get("packet", "")), ckey=values.get("ckey", ""), loggable=loggable)
            done = self.assembler.add(values)
            if done is None:
                return
            reply, count = done
            self._reply(reply, count, values.get("key", ""), loggable)
        else:
            self._reply(values, 0, None, loggable)

    def _reply(self, values, packets, key, loggable):
        self.a.events.add("si_reply", action=values.get("action", ""), catID=values.get("catID", ""),
                          subcatID=values.get("subcatID", ""), values=values, packets=packets, key=key,
                          loggable=loggable)


def representative(appliance):
    with appliance.lock:
        rep = getattr(appliance, "sysinfo_rep", None)
        if rep is None:
            rep = Representative(appliance)
            appliance.sysinfo_rep = rep
        return rep


def control(appliance, cmd, r):
    if cmd == "si_request":
        return representative(appliance).request(r)
    if cmd == "si_address":
        # The representative's mailbox, which its member record publishes as
        # "ping_address" (the client serves only granted members' routers).
        return {"address": str(representative(appliance).mailbox.address)}
    if cmd == "withhold_ra":
        appliance.router.set_ra_delay(int(r.get("ms", 0)))
        return {}
    raise ValueError("unknown command %r" % cmd)
