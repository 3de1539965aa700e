"""A small pinned thin client of the tests' own, written apart from the
appliance's codec so that the two check each other: TLS to the appliance,
the connection test, the upgrade, then thin messages with a continuous zlib
stream each way. Every read is bounded by the socket's timeout."""

import socket
import ssl
import struct
import time
import zlib

IDENTIFICATION = "palvero support desk pinned client full thin"


def vint(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def read_vint(data, pos):
    value = 0
    for _ in range(5):
        if pos >= len(data):
            raise ValueError("varint cut short")
        b = data[pos]
        pos += 1
        value = ((value << 7) | (b & 0x7F)) & 0xFFFFFFFF
        if b < 0x80:
            return value, pos
    raise ValueError("varint longer than five bytes")


def text(s):
    data = s.encode() if isinstance(s, str) else s
    return vint(len(data)) + data


def texts(payload, count):
    """count length-prefixed texts from the payload; fewer when it ends."""
    out, pos = [], 0
    while len(out) < count and pos < len(payload):
        n, pos = read_vint(payload, pos)
        if pos + n > len(payload):
            raise ValueError("text beyond the payload")
        out.append(payload[pos:pos + n].decode())
        pos += n
    return out


def frame(type_, payload=b"", request_id=0, response=0):
    if type_ == 2:
        fields = vint(2) + vint(len(payload)) + vint(request_id) + vint(response)
    elif request_id:
        fields = vint(1) + vint(len(payload)) + vint(request_id) + vint(type_)
    else:
        fields = vint(type_) + vint(len(payload))
    return bytes([len(fields)]) + fields + payload


class Got:
    def __init__(self, type_, payload, request_id, response, raw, compressed):
        self.type = type_
        self.payload = payload
        self.request_id = request_id
        self.response = response
        self.raw = raw  # the bytes on the wire (the envelope for a compressed one)
        self.compressed = compressed

    def __repr__(self):
        return "Got(%d, %s, rid=%d)" % (self.type, self.payload[:40].hex(), self.request_id)


def unframe(data):
    """(type, payload, request id, response, used) or None when short."""
    if not data:
        return None
    h = data[0]
    if h < 2:
        raise ValueError("header length %d" % h)
    if len(data) < 1 + h:
        return None
    t, pos = read_vint(data, 1)
    n, pos = read_vint(data, pos)
    rid = resp = 0
    if t == 1:
        rid, pos = read_vint(data, pos)
        t, pos = read_vint(data, pos)
    elif t == 2:
        rid, pos = read_vint(data, pos)
        resp, pos = read_vint(data, pos)
    if pos > 1 + h:
        raise ValueError("header fields beyond the header")
    if n >= 1 << 31:
        raise ValueError("payload length %d" % n)
    end = 1 + h + n
    if len(data) < end:
        return None
    return t, data[1 + h:end], rid, resp, end


class ThinClient:
    def __init__(self, appliance, timeout=10.0, connection_test=True, upgrade=IDENTIFICATION):
        self.appliance = appliance
        self.timeout = timeout
        if connection_test:
            sock = self._tls()
            try:
                status, fields = self._http(sock, "HEAD", "/np", [("X-Request-Id", "zv-test-1")])
                self.connection_test = (status, fields.get("x-request-id"))
            finally:
                sock.close()
        self.sock = self._tls()
        self.status, self.headers = self._http(self.sock, "GET", "/ns", [("Connection", "Upgrade"),
                                                                         ("Upgrade", upgrade)])
        self.deflater = None
        self.inflater = None

    def _tls(self):
        context = ssl.create_default_context(cafile=self.appliance.cacert)
        raw = socket.create_connection(("127.0.0.1", self.appliance.port), timeout=self.timeout)
        sock = context.wrap_socket(raw, server_hostname="localhost")
        sock.settimeout(self.timeout)
        self.buf = b""
        return sock

    def _http(self, sock, method, path, headers):
        request = "%s %s HTTP/1.1\r\nHost: localhost\r\n" % (method, path)
        request += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        sock.sendall(request.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                raise EOFError("closed during the HTTP answer")
            data += chunk
        head, _, self.buf = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return int(lines[0].split(" ")[1]), fields

    # ---- writing -----------------------------------------------------------
    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, type_, payload=b"", request_id=0, response=0, compress=None):
        plain = frame(type_, payload, request_id, response)
        if compress is None:
            compress = self.deflater is not None and len(payload) > 100 and type_ not in (3, 132)
        if compress:
            segment = self.deflater.compress(plain) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
            self.send_raw(frame(3, vint(len(plain)) + text(segment)))
        else:
            self.send_raw(plain)

    def hello(self):
        """The opening values, then fresh streams and the reset that says so."""
        now = int(time.time())
        values = [(0, ""), (1, "2.2"), (82, "0"), (131333, str(now))]
        self.send(142, vint(len(values)) + b"".join(vint(k) + text(v) for k, v in values) + text(""))
        self.restart_streams()
        self.send(132, vint(1))

    def restart_streams(self):
        self.deflater = zlib.compressobj()
        self.inflater = zlib.decompressobj()

    def environment(self, values, scope=""):
        items = sorted(values.items())
        self.send(142, vint(len(items)) + b"".join(vint(k) + text(v) for k, v in items) + text(scope))

    # ---- reading -----------------------------------------------------------
    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the appliance closed the connection")
        self.buf += chunk

    def read_bytes(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read(self, follow_resets=True):
        """The next message, unwrapped when compressed. A reset installs fresh
        streams (value 1) or removes them, and is returned as well."""
        while True:
            parsed = unframe(self.buf)
            if parsed is not None:
                break
            self._fill()
        t, payload, rid, resp, used = parsed
        raw, self.buf = self.buf[:used], self.buf[used:]
        if t == 3:
            size, pos = read_vint(payload, 0)
            n, pos = read_vint(payload, pos)
            inner = self.inflater.decompress(payload[pos:pos + n])
            if len(inner) != size:
                raise ValueError("inner size %d, announced %d" % (len(inner), size))
            it, ipayload, irid, iresp, iused = unframe(inner)
            if iused != len(inner):
                raise ValueError("envelope holds more than one message")
            return Got(it, ipayload, irid, iresp, raw, True)
        if t == 132 and follow_resets:
            value, _ = read_vint(payload, 0)
            if value == 1:
                self.restart_streams()
            else:
                self.deflater = self.inflater = None
        return Got(t, payload, rid, resp, raw, False)

    def expect(self, type_, skip=(11, 12)):
        """The next message of the type, answering pings on the way; other
        types fail the test."""
        while True:
            got = self.read()
            if got.type == type_:
                return got
            if got.type == 11:
                self.send(12, got.payload)
                continue
            if got.type in skip:
                continue
            raise AssertionError("expected type %d, got %r" % (type_, got))

    def ping(self):
        self.send(11, struct.pack("<q", int(time.time() * 1000)))

    def closed_by_peer(self, timeout=10.0):
        """True when the appliance ends the connection within the time."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionError, ssl.SSLError, OSError) as e:
            return not isinstance(e, socket.timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
