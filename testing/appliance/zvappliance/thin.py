"""The thin protocol's wire form, the appliance's own: variable-length
integers, message headers, the whole-buffer parser, typed payload fields and
the continuous zlib streams of compressed messages.

Written from the protocol's description alone; the client's code is not used.
"""

import json
import zlib

MAX_U32 = 0xFFFFFFFF
MAX_INNER = 5242879  # the largest inner message of a compressed envelope

# Framing and control types.
FAST = 0
RESPONSE_REQUESTED = 1
RESPONSE = 2
COMPRESS_STREAM = 3
CONTROL_VERSION = 10
PING = 11
PONG = 12
SET_ATOM = 15
QUIT_PENDING = 28
QUIT = 29
COMPRESS_RESET = 132
SET_ENVIRONMENT = 142
SET_TRANSLATIONS = 144
NEED_ENVIRONMENT = 148

PINNED_BASE = 0x1100000
VERSIONING_BASE = 0x1200000
ACCOUNT_BASE = 0x1300000
CERTIFICATE_BASE = 0x1400000

# The types this appliance speaks or names in its records.
NAMES = {
    0: "thinFAST", 1: "thinResponseRequested", 2: "thinResponse", 3: "thinCompressStream",
    10: "thinControlVersion", 11: "thinControlPing", 12: "thinControlPong", 15: "thinControlSetAtom",
    28: "thinControlQuitPending", 29: "thinControlQuit", 128: "thinSLOW", 132: "thinCompressReset",
    142: "thinControlSetEnvironment", 144: "thinControlSetTranslations", 148: "thinControlNeedEnvironment",
    PINNED_BASE: "thinPinnedBase",
    PINNED_BASE + 101: "thinPinnedAuthenticate", PINNED_BASE + 102: "thinPinnedStatsUpdate",
    PINNED_BASE + 103: "thinPinnedAuthenticateSuccess", PINNED_BASE + 104: "thinPinnedAuthenticateFailure",
    PINNED_BASE + 105: "thinPinnedUnpin", PINNED_BASE + 106: "thinPinnedStartSession",
    PINNED_BASE + 107: "thinPinnedRequestStatsUpdate", PINNED_BASE + 108: "thinPinnedConfigUpdate",
    PINNED_BASE + 110: "thinPinnedBroadcastWakeup", PINNED_BASE + 111: "thinPinnedDeliverEndpointJob",
    VERSIONING_BASE: "thinVersioningBase", VERSIONING_BASE + 101: "thinVersioningBeginUpgrade",
    ACCOUNT_BASE: "thinAccountBase", ACCOUNT_BASE + 101: "thinAccountDiscovery",
    ACCOUNT_BASE + 102: "thinAccountDiscoveryAccount", ACCOUNT_BASE + 103: "thinAccountDiscoveryResult",
    ACCOUNT_BASE + 104: "thinAccountRotate", ACCOUNT_BASE + 105: "thinAccountRotateResult",
    CERTIFICATE_BASE: "thinEphemeralCertificateBase", CERTIFICATE_BASE + 101: "thinEphemeralCertificateGet",
    CERTIFICATE_BASE + 102: "thinEphemeralCertificateGot",
}
TYPES = {name: number for number, name in NAMES.items()}


def type_name(number):
    return NAMES.get(number, "unknown")


def type_number(value):
    """A type given as a number or as one of the names above."""
    if isinstance(value, int):
        return value
    if isinstance(value, str) and value.isdigit():
        return int(value)
    if value in TYPES:
        return TYPES[value]
    raise ValueError("unknown message type %r" % value)


class WireError(Exception):
    pass


# ---- variable-length integers ---------------------------------------------
def varint(value):
    if not 0 <= value <= MAX_U32:
        raise WireError("varint out of range: %r" % value)
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append(value & 0x7F)
        value >>= 7
    groups.reverse()
    return bytes([g | 0x80 for g in groups[:-1]] + [groups[-1]])


class Reader:
    """A cursor over bytes; every read raises WireError when the bytes end."""

    def __init__(self, data, pos=0):
        self.data = bytes(data)
        self.pos = pos

    def remaining(self):
        return len(self.data) - self.pos

    def u8(self):
        if self.pos >= len(self.data):
            raise WireError("readU8")
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self):
        value = 0
        for _ in range(5):
            b = self.u8()
            value = ((value << 7) | (b & 0x7F)) & MAX_U32
            if not b & 0x80:
                return value
        raise WireError("readVariableInt")

    def take(self, n):
        if n > self.remaining():
            raise WireError("readBytes")
        data = self.data[self.pos:self.pos + n]
        self.pos += n
        return data

    def blob(self):
        return self.take(self.varint())

    def rest(self):
        return self.take(self.remaining())


def blob(data):
    if isinstance(data, str):
        # A lone surrogate U+DC80..U+DCFF of a control request is that byte:
        # tests send texts that are not UTF-8 so.
        data = data.encode("utf-8", "surrogateescape")
    return varint(len(data)) + bytes(data)


# ---- messages ---------------------------------------------------------------
class Message:
    def __init__(self, type_, payload=b"", request_id=0, response_value=0, extra_header=b""):
        self.type = type_
        self.payload = bytes(payload)
        self.request_id = request_id
        self.response_value = response_value
        self.extra_header = bytes(extra_header)

    @property
    def name(self):
        return type_name(self.type)

    def __eq__(self, other):
        return isinstance(other, Message) and self.describe() == other.describe()

    def __repr__(self):
        return "Message(%r)" % (self.describe(),)

    def describe(self):
        return {"type": self.type, "name": self.name, "request_id": self.request_id,
                "response_value": self.response_value, "payload": self.payload.hex(),
                "extra_header": self.extra_header.hex()}


def header(message):
    """The header for the message; b"" when none can be written."""
    if len(message.payload) > MAX_U32:
        return b""
    request = message.type != RESPONSE and message.request_id != 0
    body = varint(RESPONSE_REQUESTED if request else message.type) + varint(len(message.payload))
    if request:
        body += varint(message.request_id) + varint(message.type)
    elif message.type == RESPONSE:
        body += varint(message.request_id) + varint(message.response_value)
    if len(body) + 1 > 127:
        return b""
    return bytes([len(body) & 0x7F]) + body


def serialize(message):
    head = header(message)
    if not head:
        raise WireError("no header for %r" % message)
    return head + message.payload


def parse(data):
    """One whole message from the start of data: (message, bytes used), or
    (None, 0) when data does not begin with a whole valid message (short or
    malformed, which the caller tells apart with header_error)."""
    try:
        return _parse(data)
    except WireError:
        return None, 0


def header_error(data):
    """Why data cannot begin a message however many bytes follow, or None
    when more bytes may still complete it."""
    if not data:
        return None
    if data[0] < 2:
        return "header length %d" % data[0]
    h = data[0]
    if len(data) < 1 + h:
        return None
    r = Reader(data[1:1 + h])
    try:
        t = r.varint()
        length = r.varint()
        if t == RESPONSE_REQUESTED:
            r.varint()
            r.varint()
        elif t == RESPONSE:
            r.varint()
            r.varint()
    except WireError as e:
        return "header fields: %s" % e
    if length >= 1 << 31:
        return "payload length %d" % length
    return None


def payload_length(data):
    """The payload length a complete header at the start of data announces,
    or None."""
    if not data or data[0] < 2 or len(data) < 1 + data[0]:
        return None
    try:
        r = Reader(data[1:1 + data[0]])
        r.varint()
        return r.varint()
    except WireError:
        return None


def _parse(data):
    if not data:
        raise WireError("empty")
    h = data[0]
    if h < 2:
        raise WireError("header length %d" % h)
    if len(data) < 1 + h:
        raise WireError("short header")
    r = Reader(data[1:1 + h])
    t = r.varint()
    length = r.varint()
    request_id = response_value = 0
    real = t
    if t == RESPONSE_REQUESTED:
        request_id = r.varint()
        real = r.varint()
    elif t == RESPONSE:
        request_id = r.varint()
        response_value = r.varint()
    extra = r.rest()
    if length >= 1 << 31:
        raise WireError("payload length %d" % length)
    end = 1 + h + length
    if len(data) < end:
        raise WireError("short payload")
    return Message(real, data[1 + h:end], request_id, response_value, extra), end


# ---- typed fields -------------------------------------------------------------
# Kinds: "string", "sensitive", "u32", "bool", "sec", "json", "quiet", and
# "+kind" for a field a later revision appended (absent when the payload ends).
def pack(kinds, values):
    out = b""
    for kind, value in zip(kinds, values):
        out += pack_field(kind.lstrip("+"), value)
    return out


def pack_field(kind, value):
    if kind in ("string", "sensitive"):
        return blob(value)
    if kind == "u32":
        return int(value).to_bytes(4, "big")
    if kind == "bool":
        return b"\x01" if value else b"\x00"
    if kind == "sec":
        return varint(int(value) & MAX_U32)
    if kind == "json":
        return blob(json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
    if kind == "quiet":
        return bytes([int(value) & 0xFF])
    raise ValueError("unknown field kind %r" % kind)


def unpack(kinds, payload):
    """The field values, texts decoded as UTF-8 (bytes that are not UTF-8
    are kept as latin-1); raises WireError when a field cannot be read."""
    r = Reader(payload)
    values = []
    for kind in kinds:
        if kind.startswith("+"):
            if r.remaining() == 0:
                values.append("")
                continue
            kind = kind[1:]
        if kind in ("string", "sensitive", "json"):
            values.append(text(r.blob()))
        elif kind == "u32":
            values.append(int.from_bytes(r.take(4), "big"))
        elif kind == "bool":
            values.append(r.u8() != 0)
        elif kind == "sec":
            values.append(r.varint())
        elif kind == "quiet":
            values.append(r.u8())
        else:
            raise ValueError("unknown field kind %r" % kind)
    return values


def text(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


# ---- environment values ---------------------------------------------------------
def environment_payload(values, scope=""):
    """thinControlSetEnvironment: count, (id, value) pairs, the scope."""
    items = sorted((int(k), v) for k, v in values.items())
    out = varint(len(items))
    for key, value in items:
        out += varint(key) + blob(value)
    return out + blob(scope)


def read_environment(payload):
    """(ordered list of (id, value), scope); a repeated id keeps its last value."""
    r = Reader(payload)
    count = r.varint()
    pairs = {}
    for _ in range(count):
        key = r.varint()
        pairs[key] = text(r.blob())
    scope = text(r.blob()) if r.remaining() else ""
    return sorted(pairs.items()), scope


# ---- the continuous zlib streams ---------------------------------------------------
class StreamZlib:
    """One deflate and one inflate stream for a connection; every segment
    ends with a sync flush and the streams are never finished."""

    def __init__(self):
        self.deflater = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 15)
        self.inflater = zlib.decompressobj(15)

    def compress(self, data):
        return self.deflater.compress(data) + self.deflater.flush(zlib.Z_SYNC_FLUSH)

    def decompress(self, data, limit=MAX_INNER + 1):
        try:
            out = self.inflater.decompress(data, limit)
        except zlib.error as e:
            raise WireError("inflate: %s" % e)
        if self.inflater.unconsumed_tail:
            raise WireError("inflated beyond %d bytes" % (limit - 1))
        return out


def envelope(codec, message):
    """The thinCompressStream carrying the message."""
    inner = serialize(message)
    return Message(COMPRESS_STREAM, varint(len(inner)) + blob(codec.compress(inner)))


def open_envelope(codec, message):
    """The inner message of a thinCompressStream; raises WireError."""
    r = Reader(message.payload)
    size = r.varint()
    data = r.blob()
    if size > MAX_INNER:
        raise WireError("inner size %d" % size)
    inner_bytes = codec.decompress(data)
    inner, used = parse(inner_bytes)
    if inner is None or used != len(inner_bytes) or inner.type == COMPRESS_STREAM:
        raise WireError("inner message of %d bytes does not parse as one message" % len(inner_bytes))
    return inner
