"""The control channel: one JSON object per line in, one per line out.

Served on standard input and output and on a Unix socket in the work
directory. Every request may carry "id", which its answer repeats. Answers
are {"ok": true, ...} or {"ok": false, "error": text}. Commands:

  status                      sessions, port, router identity
  set {...}                   session_keys, version, patches, heartbeat_limit,
                              ping_interval, gskey, server_time_ms,
                              master_as_slave, cluster, private (the
                              values every new session starts with)
  deviate {step, action, ...} replace one step (see "steps"); count (1)
  steps                       the steps a deviation can replace
  clear_deviations
  http_status {path, status}  answer the next request for "/ns" or "/np" so
  reply_rule {service, action, reply_service, values}
  push {service, values, to?, loggable?, timeout_ms?}  a dispatched message
                              to the client (result 0: its send window stayed shut)
  private {values, clear?, push?}          the current session's private values
  mailbox {name?, handler?}   a further mailbox whose messages are recorded
                              (its address is answered)
  events {event?, since?}     what happened, in order
  messages {since?}           the dispatched messages the client sent
  streams                     the streams and what the client wrote on them
  transcript {session?}       the handshake lines in both directions
  wait {event, timeout_ms, since?, match?}  the first matching event
  ping                        a PING to the client's router now
  drop_link                   close the current link
  restart {down_ms?}          drop every connection; refuse new ones a while
  end_session                 end the current session: link dropped, key refused
  offer_update {name?, content?|content_b64?, args?, signer?, size_delta?,
                size?, marker?, clear?}  the installer a client asking for an
                              update gets (signer: ca, other, expired, none);
                              answers the code-signing CA's PEM path
  quit
"""

import json
import os
import socket
import sys
import threading

from . import escaped
from .brain import Recorder
from .core import DEVIATION_STEPS

MAX_WAIT_MS = 600000


class Control:
    def __init__(self, appliance, on_quit):
        self.a = appliance
        self.on_quit = on_quit

    def handle_line(self, line):
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("a request is a JSON object")
        except ValueError as e:
            return {"ok": False, "error": "bad request: %s" % e}
        answer = {"id": request["id"]} if "id" in request else {}
        try:
            result = self.dispatch(request)
            answer.update({"ok": True})
            answer.update(result or {})
        except Exception as e:
            answer.update({"ok": False, "error": str(e) or repr(e)})
        return answer

    def dispatch(self, r):
        a = self.a
        cmd = r.get("cmd")
        if cmd == "status":
            with a.lock:
                sessions = [s.describe() for s in a.sessions]
            return {"port": a.port, "node_id": a.router.node_id, "router_id": a.router.router_id,
                    "sessions": sessions}
        if cmd == "set":
            s = a.settings
            for key in ("version", "heartbeat_limit", "ping_interval", "master_as_slave", "cluster"):
                if key in r:
                    setattr(s, key, r[key])
            if "patches" in r:
                s.patches = dict(r["patches"])
            if "session_keys" in r:
                s.session_keys = list(r["session_keys"])
            if "private" in r:
                s.default_private = dict(r["private"])
            if "gskey" in r:
                s.fixed_gskey = r["gskey"]
            if "server_time_ms" in r:
                s.fixed_time_ms = r["server_time_ms"]
            return {}
        if cmd == "offer_update":
            return a.settings.update_offer.set(r)
        if cmd == "steps":
            return {"steps": DEVIATION_STEPS}
        if cmd == "deviate":
            step = r.get("step")
            if step not in DEVIATION_STEPS:
                raise ValueError("unknown step %r" % step)
            deviation = {k: v for k, v in r.items() if k not in ("cmd", "id")}
            deviation["count"] = int(r.get("count", 1))
            with a.lock:
                a.deviations.append(deviation)
            return {}
        if cmd == "clear_deviations":
            with a.lock:
                a.deviations.clear()
            return {}
        if cmd == "http_status":
            step = {"/ns": "ns", "/np": "np"}.get(r.get("path"))
            if step is None:
                raise ValueError("path is /ns or /np")
            with a.lock:
                a.deviations.append({"step": step, "action": "status", "status": int(r.get("status", 503)),
                                     "count": int(r.get("count", 1))})
            return {}
        if cmd == "reply_rule":
            with a.lock:
                a.reply_rules.append({k: v for k, v in r.items() if k not in ("cmd", "id")})
            return {}
        if cmd == "push":
            result = a.push(r["service"], dict(r.get("values", {})), r.get("to"), bool(r.get("loggable", True)),
                            int(r.get("timeout_ms", 10000)) / 1000.0)
            return {"result": result}
        if cmd == "private":
            session = a.current()
            if session is None:
                raise ValueError("no session")
            values = dict(r.get("values", {}))
            if r.get("clear"):
                session.private.clear()
            session.private.update(values)
            result = None
            if r.get("push"):
                update = {"action": "GotGatewaySessionValues", "gskey": session.gskey,
                          "private": escaped.map_to_text(values)}
                if r.get("clear"):
                    update["clearExistingPrivate"] = "1"
                result = a.push("Director", update)
            return {"private": session.private, "result": result}
        if cmd == "mailbox":
            mailbox = a.router.create_mailbox(str(r.get("name", "mailbox")), int(r.get("handler", 0)))
            with a.lock:
                a.recorders.append(Recorder(a, mailbox))
            return {"address": str(mailbox.address)}
        if cmd == "events":
            return {"events": a.events.select(r.get("event"), int(r.get("since", 0)))}
        if cmd == "messages":
            return {"messages": a.events.select("message", int(r.get("since", 0)))}
        if cmd == "streams":
            opened = a.events.select("stream_open")
            return {"streams": [dict(o, received=[e["body"] for e in a.events.select("stream_in", stream=o["stream"])
                                                  if e["kind"] == "I"]) for o in opened]}
        if cmd == "transcript":
            session = self._session(r)
            return {"session": session.number, "transcript": session.transcript}
        if cmd == "wait":
            timeout = min(int(r.get("timeout_ms", 10000)), MAX_WAIT_MS) / 1000.0
            event = a.events.wait(r.get("event"), timeout, int(r.get("since", 0)), **dict(r.get("match", {})))
            if event is None:
                raise TimeoutError("no %s event within %d ms" % (r.get("event"), timeout * 1000))
            return {"match": event}
        if cmd == "ping":
            session = a.current()
            if session is None or session.link is None:
                raise ValueError("no link")
            return {"sent": session.link.send_control("PING")}
        if cmd == "drop_link":
            session = a.current()
            if session is None:
                raise ValueError("no session")
            session.drop("dropped by the control channel")
            return {"session": session.number}
        if cmd == "restart":
            a.restart(int(r.get("down_ms", 0)))
            return {}
        if cmd == "end_session":
            return {"session": a.end_session()}
        if cmd == "quit":
            self.on_quit()
            return {}
        raise ValueError("unknown command %r" % cmd)

    def _session(self, r):
        with self.a.lock:
            if "session" in r:
                for s in self.a.sessions:
                    if s.number == int(r["session"]):
                        return s
                raise ValueError("no session %s" % r["session"])
            if not self.a.sessions:
                raise ValueError("no session")
            return self.a.sessions[-1]

    # ---- transports -----------------------------------------------------
    def serve_stdin(self, on_eof):
        def run():
            out_lock = threading.Lock()
            for line in sys.stdin:
                line = line.strip()
                if not line:
                    continue
                answer = self.handle_line(line)
                with out_lock:
                    sys.stdout.write(json.dumps(answer) + "\n")
                    sys.stdout.flush()
            on_eof()
        threading.Thread(target=run, name="control-stdin", daemon=True).start()

    def serve_unix(self, path):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        os.chmod(path, 0o600)
        server.listen(8)

        def client(sock):
            with sock:
                f = sock.makefile("rwb")
                for raw in f:
                    line = raw.decode("utf-8", "replace").strip()
                    if not line:
                        continue
                    f.write((json.dumps(self.handle_line(line)) + "\n").encode())
                    f.flush()

        def run():
            while True:
                try:
                    sock, _ = server.accept()
                except OSError:
                    return
                threading.Thread(target=client, args=(sock,), name="control-client", daemon=True).start()
        threading.Thread(target=run, name="control-unix", daemon=True).start()
        return server
