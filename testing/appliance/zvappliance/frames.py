"""Router addresses, the 36-byte link frame header and router stream frames."""

import struct

HEADER = struct.Struct("<9I")
HEADER_SIZE = HEADER.size  # 36
MAX_PAYLOAD = 164096
MAX_MAILBOX_PAYLOAD = 16384
MAX_STREAM_BODY = 16379
TTL = 5
ROUTER_HANDLER = 1  # handler 1 addresses the router itself (control messages)
FLAG_LOGGABLE = 1


class Address(tuple):
    """(node, router, handler); text form "node:router:handler"."""

    def __new__(cls, node=0, router=0, handler=0):
        return tuple.__new__(cls, (node & 0xFFFFFFFF, router & 0xFFFFFFFF, handler & 0xFFFFFFFF))

    node = property(lambda self: self[0])
    router = property(lambda self: self[1])
    handler = property(lambda self: self[2])

    def __str__(self):
        return "%d:%d:%d" % self

    @classmethod
    def parse(cls, text):
        fields = []
        rest = text
        for _ in range(3):
            if ":" in rest:
                field, rest = rest.split(":", 1)
            else:
                field, rest = rest, ""
            fields.append(_read_u32(field))
        return cls(*fields)


def _read_u32(field):
    # Formatted stream extraction: blanks skipped, optional sign, digits up to
    # the first other character; too large reads as the largest value.
    s = field.lstrip(" \t\r\n\v\f")
    sign = 1
    if s[:1] in "+-" and s:
        sign = -1 if s[0] == "-" else 1
        s = s[1:]
    digits = ""
    for ch in s:
        if not ch.isdigit():
            break
        digits += ch
    if not digits:
        return 0
    value = int(digits)
    if value > 0xFFFFFFFF:
        return 0xFFFFFFFF
    return (sign * value) & 0xFFFFFFFF


class Frame:
    __slots__ = ("src_node", "src_router", "dst", "key", "flags", "ttl", "payload")

    def __init__(self, src_node, src_router, dst, payload, key=0, flags=FLAG_LOGGABLE, ttl=TTL):
        self.src_node = src_node
        self.src_router = src_router
        self.dst = Address(*dst)
        self.key = key
        self.flags = flags
        self.ttl = ttl
        self.payload = bytes(payload)

    def encode(self):
        return HEADER.pack(HEADER_SIZE + len(self.payload), self.src_node, self.src_router, self.dst.node,
                           self.dst.router, self.dst.handler, self.key, self.flags, self.ttl) + self.payload

    @property
    def length(self):
        return HEADER_SIZE + len(self.payload)

    @property
    def src(self):
        return Address(self.src_node, self.src_router, 0)

    def __repr__(self):
        return "Frame(%d:%d -> %s key=%d flags=%d ttl=%d %r)" % (self.src_node, self.src_router, self.dst, self.key,
                                                                  self.flags, self.ttl, self.payload[:64])


class FrameError(Exception):
    pass


def decode_frames(buffer):
    """Takes every complete frame from the front of a bytearray; raises
    FrameError on an impossible length field."""
    frames = []
    offset = 0
    while len(buffer) - offset >= HEADER_SIZE:
        fields = HEADER.unpack_from(buffer, offset)
        length = fields[0]
        if length < HEADER_SIZE or length - HEADER_SIZE > MAX_PAYLOAD:
            raise FrameError("bad frame length %d" % length)
        if len(buffer) - offset < length:
            break
        payload = bytes(buffer[offset + HEADER_SIZE:offset + length])
        frames.append(Frame(fields[1], fields[2], (fields[3], fields[4], fields[5]), payload, key=fields[6],
                            flags=fields[7], ttl=fields[8] & 0xFF))
        offset += length
    del buffer[:offset]
    return frames


def stream_frame(sequence, kind, body):
    """One stream payload: four lower-case hex digits of the sequence, the
    frame type ("I" data, "O" control) and the body."""
    if len(body) > MAX_STREAM_BODY:
        raise ValueError("stream body too large")
    return ("%04x" % (sequence & 0xFFFF)).encode() + kind.encode() + bytes(body)


def parse_stream_frame(payload):
    if len(payload) < 5:
        raise ValueError("short stream frame")
    return int(payload[:4].decode("latin-1"), 16), chr(payload[4]), payload[5:]
