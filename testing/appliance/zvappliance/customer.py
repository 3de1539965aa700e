"""What a customer client's session needs beyond the handshake.

- The end of a session: the message "SupportDesk" / "TerminateSession" with
  the session's "gskey" goes to the client's feeder; the client shuts its
  connection down and exits. The appliance then drops the link (when the
  client has not already closed it) and refuses both the session key and the
  gateway key from then on ("1 The session has ended").
- Coming back: the client stores the gateway key it was given and
  authenticates with it when it reconnects, so a session's gateway key is
  accepted as a session key until the session ends.
- The web host's "/get_locale_list": "0 Successful" and one locale a line;
  "/get_rdf": the translation file of rdf.py ("set" {"rdf": ...} chooses its
  locale and texts).
- Run mode: with --end-session-after N the appliance ends each session by
  itself N seconds after its preparation has finished.
"""

import threading
import time

from . import rdf

# The site's web host documents a customer client fetches (the appliance
# stands in for the web host when a site file names it as WWWHOST).
LOCALES = ["en-us", "de-de", "fr-fr", "ja-jp"]

END_SERVICE = "SupportDesk"
END_ACTION = "TerminateSession"


def http_document(method, path, settings=None):
    """The body of a web-host document, or None when there is none. The
    settings' locales (text entries, sent as UTF-8) stand in for LOCALES when
    set."""
    if method == "GET" and path == "/get_locale_list":
        locales = getattr(settings, "locales", None)
        entries = LOCALES if locales is None else locales
        return ("0 Successful\n" + "".join(code + "\n" for code in entries)).encode("utf-8")
    if method == "GET" and path.startswith("/get_rdf"):
        return rdf.document(path, getattr(settings, "rdf", None))
    return None


def end_message(session):
    return {"action": END_ACTION, "gskey": session.gskey}


def prepared(appliance, session):
    """A session finished its handshake: its gateway key may come back."""
    appliance.settings.resumable_keys.add(session.gskey)
    after = getattr(appliance.args, "end_session_after", None)
    if after:
        timer = threading.Timer(after, _end_if_current, args=(appliance, session))
        timer.daemon = True
        timer.start()


def _end_if_current(appliance, session):
    if session.ended.is_set() or appliance.stopping.is_set():
        return
    try:
        end(appliance, session)
    except Exception as e:  # the session may go away meanwhile
        appliance.events.add("end_failed", session=session.number, error=repr(e))


def end(appliance, session, wait=5.0):
    """Sends the end message, waits (bounded) for the client to close, then
    drops what is left and refuses the session's keys."""
    s = appliance.settings
    key = session.auth.get("sessionKey", "")
    for k in (key, session.gskey):
        if k:
            s.ended_keys.add(k)
            s.resumable_keys.discard(k)
    sent = None
    if session.feeder is not None and session.link is not None and not session.link.closed:
        from .brain import build_payload
        sent = appliance.router.write(session.feeder, build_payload(END_SERVICE, end_message(session)), 5.0, 1)
        appliance.events.add("end_sent", session=session.number, result=sent)
        until = time.monotonic() + wait
        while not session.link.closed and time.monotonic() < until:
            time.sleep(0.05)
    session.drop("session ended by the appliance")
    appliance.events.add("session_end", session=session.number, sent=sent)
    return session.number
