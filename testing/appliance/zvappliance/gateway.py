"""The gateway handshake, the appliance's side, in its fixed order:

  appliance: version "|" patch map          (first line)
  client:    "good"                         (no updater on the client)
  client:    the authentication map line    (the session key and friends)
  appliance: "0 Authenticated"
  appliance: server values map              (session_key, session_number,
                                             brain_address, server_timestamp_ms)
  client:    "no update token needed"
  appliance: the router address of the preparation stream listener
  appliance: the heartbeat limit in seconds
  then the router link handshake, a stream from the client to that address
  carrying the feeder's address and the preparation values, answered on the
  stream by "0 Successful".

Every step may be replaced by a deviation (close, silence, another reply)
so that tests can reach each failure of the client's handshake.
"""

from . import escaped
from .conn import Closed, Timeout
from .frames import Address

LINE_TIMEOUT = 30.0
STREAM_TIMEOUT = 30.0
HOLD_SECONDS = 330.0

SEND_STEPS = ("first_line", "auth", "server_values", "router_address", "heartbeat")


class HandshakeEnded(Exception):
    """The handshake stopped on purpose (a deviation) or because the client
    said something else; the text says which."""


class Gateway:
    def __init__(self, session, conn, settings, take_deviation, record):
        self.session = session
        self.conn = conn
        self.settings = settings
        self.take = take_deviation
        self.record = record  # (direction, step, bytes)

    # ---- line helpers ---------------------------------------------------
    def send_line(self, step, text):
        deviation = self.take(step)
        if deviation:
            action = deviation.get("action")
            if action == "close":
                self.conn.close()
                raise HandshakeEnded("closed before %s (deviation)" % step)
            if action == "silence":
                self.conn.wait_closed(deviation.get("hold_ms", HOLD_SECONDS * 1000) / 1000.0)
                self.conn.close()
                raise HandshakeEnded("silent at %s (deviation)" % step)
            if action == "omit" and step == "server_values":
                values = escaped.text_to_map(text)
                for key in deviation.get("keys", []):
                    values.pop(key, None)
                text = escaped.map_to_text(values)
            elif action == "values" and step == "server_values":
                values = escaped.text_to_map(text)
                values.update(deviation.get("values", {}))
                text = escaped.map_to_text(values)
            elif action == "reply":
                text = deviation.get("text", "")
            else:
                raise HandshakeEnded("unknown deviation %r at %s" % (action, step))
        data = text.encode("latin-1") + b"\n"
        self.conn.write(data)
        self.record("out", step, data)

    def read_line(self, step):
        deviation = self.take(step)
        if deviation and deviation.get("action") == "close":
            self.conn.close()
            raise HandshakeEnded("closed before reading %s (deviation)" % step)
        line = self.conn.read_line(LINE_TIMEOUT, limit=8192)
        self.record("in", step, line + b"\n")
        return line.decode("latin-1")

    # ---- the line phases ------------------------------------------------
    def run_lines(self):
        s = self.settings
        self.send_line("first_line", s.version + "|" + escaped.map_to_text(s.patches))
        answer = self.read_line("update_answer")
        self.session.update_answer = answer
        if answer == "need update":
            self.session.update_token = self.read_line("update_token_line")
            self.session.platform = self.read_line("update_platform")
            offer = getattr(self.settings, "update_offer", None)
            if offer is not None and offer.serve(self.conn, self.session):
                raise HandshakeEnded("the client asked for an update and was sent one")
            raise HandshakeEnded("the client asked for an update; none is offered")
        if answer != "good":
            raise HandshakeEnded("the client answered %r to the version line" % answer)
        auth_line = self.read_line("auth_line")
        auth = escaped.text_to_map(auth_line)
        self.session.auth = auth
        key = auth.get("sessionKey", "")
        check = getattr(self.session, "token_check", None)  # a traffic node's token line
        refusal = check(auth_line) if check is not None else s.refusal(key)
        if refusal:
            self.send_line("auth", refusal)
            self.conn.close()
            raise HandshakeEnded("session key refused: %s" % refusal)
        self.send_line("auth", "0 Authenticated")
        values = {
            "brain_address": str(self.session.brain_address),
            "server_timestamp_ms": str(s.server_time_ms()),
            "session_key": self.session.gskey,
            "session_number": self.session.session_number,
        }
        self.send_line("server_values", escaped.map_to_text(values))
        token_answer = self.read_line("update_token")
        self.session.update_token_answer = token_answer
        if token_answer != "no update token needed":
            raise HandshakeEnded("the client answered %r for the update token" % token_answer)
        self.send_line("router_address", str(self.session.listener.address))
        self.send_line("heartbeat", str(s.heartbeat_limit))

    # ---- the preparation phase over the stream --------------------------
    def run_preparation(self):
        stream = self.session.listener.accept(STREAM_TIMEOUT)
        if stream is None:
            raise HandshakeEnded("no stream from the client")
        self.session.prep_stream = stream
        n, data = stream.read(STREAM_TIMEOUT)
        if n <= 0:
            raise HandshakeEnded("no feeder address on the stream")
        self.session.feeder_text = data.decode("latin-1")
        self.session.feeder = Address.parse(self.session.feeder_text)
        n, data = stream.read(STREAM_TIMEOUT)
        if n <= 0:
            raise HandshakeEnded("no preparation values on the stream")
        self.session.preparation = escaped.text_to_map(data.decode("latin-1"))
        status = "0 Successful"
        deviation = self.take("status")
        if deviation:
            action = deviation.get("action")
            if action == "silence":
                return stream  # the client waits for the status and gives up
            if action == "close":
                self.session.drop("closed before the status (deviation)")
                raise HandshakeEnded("closed before the status (deviation)")
            status = deviation.get("text", "")
        stream.write(status.encode("latin-1"))
        return stream


__all__ = ["Gateway", "HandshakeEnded", "Closed", "Timeout"]
