"""The pinned client's upgrade connection. A "/ns" request whose Upgrade
header is a name given with "upgrade_expect" is answered 101 ("upgrade_in"
with the session and the name), then, as the expectation says:

  line        the first line as given (default: the version, "|" and the
              escaped patch map, as the gateway's first line)
  refuse      "@" and the text (a packed translatable text)
  silence_ms  nothing, until the client closes or the time is up
              ("upgrade_silence_end" with by_client)

After a first line the client's answer is read ("upgrade_answer"); on
"need update" its token and platform lines follow and the update offer of
update.py ("offer_update") is served. An expectation stays until it is
replaced or cleared ({"name": N, "clear": true}).
"""

import threading

from . import escaped, front
from .gateway import HandshakeEnded

LINE_TIMEOUT = 30.0


class UpgradeExpectations:
    def __init__(self):
        self.lock = threading.Lock()
        self.expected = {}

    def set(self, request):
        name = request.get("name")
        if not isinstance(name, str):
            raise ValueError("upgrade_expect needs a name")
        with self.lock:
            if request.get("clear"):
                self.expected.pop(name, None)
                return {}
            self.expected[name] = {k: request[k] for k in ("line", "refuse", "silence_ms") if k in request}
        return {}

    def get(self, name):
        with self.lock:
            expectation = self.expected.get(name)
            return dict(expectation) if expectation is not None else None


def serve(appliance, session, request, expectation):
    conn = session.conn
    name = request.header("Upgrade")
    conn.write(front.response(101, [("Connection", "Upgrade"), ("Upgrade", name)]))
    appliance.events.add("upgrade_in", session=session.number, name=name)
    if "silence_ms" in expectation:
        closed = conn.wait_closed(max(0.0, min(float(expectation["silence_ms"]), 600000.0)) / 1000.0)
        appliance.events.add("upgrade_silence_end", session=session.number, by_client=closed)
        raise HandshakeEnded("upgrade: silent")
    if "refuse" in expectation:
        conn.write(("@%s\n" % expectation["refuse"]).encode("latin-1"))
        raise HandshakeEnded("upgrade: refused")
    s = appliance.settings
    line = expectation.get("line")
    if line is None:
        line = s.version + "|" + escaped.map_to_text(s.patches)
    conn.write((line + "\n").encode("latin-1"))
    answer = conn.read_line(LINE_TIMEOUT, limit=8192).decode("latin-1")
    appliance.events.add("upgrade_answer", session=session.number, answer=answer)
    if answer == "need update":
        session.update_token = conn.read_line(LINE_TIMEOUT, limit=8192).decode("latin-1")
        session.platform = conn.read_line(LINE_TIMEOUT, limit=8192).decode("latin-1")
        offer = getattr(s, "update_offer", None)
        if offer is not None and offer.serve(conn, session):
            raise HandshakeEnded("upgrade: the client was sent an update")
    raise HandshakeEnded("upgrade: the client answered %r" % answer)


__all__ = ["UpgradeExpectations", "serve"]
