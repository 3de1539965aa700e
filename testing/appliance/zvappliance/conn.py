"""Bounded reads and writes over one (TLS) socket.

Every read has a deadline. All TLS calls are made under one lock so that the
link's reader thread and the writers never use the TLS session at once; a
reader waits in select() without holding it.
"""

import select
import socket
import ssl
import threading
import time


class Closed(Exception):
    pass


class Timeout(Exception):
    pass


class Conn:
    WRITE_TIMEOUT = 10.0

    def __init__(self, sock, recorder=None):
        self.sock = sock
        self.buf = bytearray()
        self.io_lock = threading.Lock()
        self.closed = False
        self.recorder = recorder  # called with ("in"|"out", bytes)

    def fileno(self):
        return self.sock.fileno()

    def no_delay(self):
        """Whether the socket sends small writes at once (None once closed)."""
        try:
            return bool(self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
        except (OSError, ValueError):
            return None

    def _pending(self):
        try:
            return self.sock.pending() if isinstance(self.sock, ssl.SSLSocket) else 0
        except (OSError, ValueError):
            return 0

    def fill(self, deadline):
        """Reads what is there into the buffer; False when the deadline passed."""
        while True:
            if self.closed:
                raise Closed("closed")
            if not self._pending():
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                try:
                    readable, _, _ = select.select([self.sock], [], [], min(remaining, 0.25))
                except (OSError, ValueError) as e:
                    raise Closed(str(e))
                if not readable:
                    continue
            with self.io_lock:
                try:
                    self.sock.settimeout(0.0)
                    data = self.sock.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    continue
                except (OSError, ssl.SSLError, ValueError) as e:
                    raise Closed(str(e))
            if not data:
                raise Closed("end of stream")
            if self.recorder:
                self.recorder("in", data)
            self.buf += data
            return True

    def read_line(self, timeout, limit=65536):
        """One line without its line feed and a trailing carriage return."""
        deadline = time.monotonic() + timeout
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                line = bytes(self.buf[:i])
                del self.buf[:i + 1]
                return line[:-1] if line.endswith(b"\r") else line
            if len(self.buf) > limit:
                raise Closed("line longer than %d bytes" % limit)
            if not self.fill(deadline):
                raise Timeout("no line within %.1f s" % timeout)

    def read_exact(self, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.buf) < count:
            if not self.fill(deadline):
                raise Timeout("no %d bytes within %.1f s" % (count, timeout))
        data = bytes(self.buf[:count])
        del self.buf[:count]
        return data

    def read_until(self, marker, timeout, limit=65536):
        deadline = time.monotonic() + timeout
        while True:
            i = self.buf.find(marker)
            if i >= 0:
                data = bytes(self.buf[:i + len(marker)])
                del self.buf[:i + len(marker)]
                return data
            if len(self.buf) > limit:
                raise Closed("no %r within %d bytes" % (marker, limit))
            if not self.fill(deadline):
                raise Timeout("no %r within %.1f s" % (marker, timeout))

    def write(self, data):
        with self.io_lock:
            if self.closed:
                raise Closed("closed")
            try:
                self.sock.settimeout(self.WRITE_TIMEOUT)
                self.sock.sendall(data)
            except (OSError, ssl.SSLError, ValueError) as e:
                raise Closed(str(e))
        if self.recorder:
            self.recorder("out", bytes(data))

    def wait_closed(self, timeout):
        """Holds the connection without answering until the peer closes or the
        time is up (a deviation's silence); what arrives is kept."""
        deadline = time.monotonic() + timeout
        try:
            while self.fill(deadline):
                pass
        except Closed:
            return True
        return False

    def close(self):
        if self.closed:
            return
        self.closed = True
        # A TLS session ends with close_notify, so the client sees an end,
        # not a cut; only when no TLS call is under way (a writer stuck on a
        # full socket keeps the lock, and the cut below ends its wait).
        if isinstance(self.sock, ssl.SSLSocket) and self.io_lock.acquire(timeout=0.2):
            try:
                self.sock.settimeout(0.0)
                self.sock.unwrap()  # sends close_notify; the peer's answer is not awaited
            except (OSError, ssl.SSLError, ValueError):
                pass
            finally:
                self.io_lock.release()
        # The shutdown ends a writer's wait; the descriptor is closed only
        # once no TLS call is under way (a stuck one is given 2 s).
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, ValueError):
            pass
        locked = self.io_lock.acquire(timeout=2.0)
        try:
            self.sock.close()
        except (OSError, ValueError):
            pass
        finally:
            if locked:
                self.io_lock.release()
