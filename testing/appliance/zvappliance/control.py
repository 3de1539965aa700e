"""The control channel: one JSON object per line in, one per line out.

Served on standard input and output and on a Unix socket in the work
directory. Every request may carry "id", which its answer repeats. Answers
are {"ok": true, ...} or {"ok": false, "error": text}. Commands:

  status                      sessions, port, router identity
  set {...}                   session_keys, version, patches, heartbeat_limit,
                              ping_interval, gskey, server_time_ms,
                              master_as_slave, cluster, private (the
                              values every new session starts with),
                              conference_join (false: no join on ready)
                              locales (the web host's locale list; null:
                              the built-in one)
  deviate {step, action, ...} replace one step (see "steps"); count (1)
  steps                       the steps a deviation can replace
  clear_deviations
  http_status {path, status}  answer the next request for "/ns" or "/np" so
  reply_rule {service, action, reply_service, values, count?}
                              (count: used up after that many answers)
  push {service, values, to?, loggable?, timeout_ms?, from?}  a dispatched message
                              to the client (result 0: its send window stayed shut);
                              from "node:router" sends it straight onto the link
                              with that forged source
  private {values, clear?, push?}          the current session's private values
  mailbox {name?, handler?, raw?}  a further mailbox whose messages are
                              recorded (its address is answered); raw: each
                              payload as a "mailbox_payload" event (hex bytes,
                              length, loggable flag) instead of a message
  events {event?, since?, match?, count?}  what happened, in order (with
                              match: the events whose fields hold its values;
                              with count: only how many, a short answer
                              however many there are)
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
  conference_join, conference_member {op, gsnumber, ...}, conference_values
  {values}, grant_request {service, from_gsnumber}, conference_status:
                              the session's conference (conference.py)
  chat_send {from_gsnumber, body?, isTyping?, ...}  a representative's chat
                              line or notice (chat.py)
  file_offer {from_gsnumber, paths, token?, server_address?, ...}  a
                              representative's "FilesOffered" (fileoffers.py)
  prompt_show {from_gsnumber, title, prompt_id, elements, mailbox?}  a representative's
                              "ShowPrompt"; responses go to a recording mailbox
  prompt_cancel {prompt_id?}  a "CancelShowPrompt" (prompt.py)
  ft_request {address, request, reply, wait_ms?}  one request to a file-transfer
                              engine's listener; its payloads or listing lines
                              (filetransfer.py)
  ft_serve {answers?}         a file-transfer listener of its own: requests
                              recorded as "ft_request_in", "mkdir" and "rename"
                              answered with scripted payloads, silence or a close;
                              with root, "get files" and "put files" are served
                              from that directory; with root and download_token,
                              "get anonymous file" too (its files; another token
                              is refused); with hold_after, each waits after
                              that many bytes for ft_release
  si_request {action, values?, from?, resp?, to?}  a representative's
                              "SystemInfo" request to the client (sysinfo.py);
                              replies arrive as "si_reply" events
  si_address                  that representative's mailbox, to publish as a
                              member's "ping_address"
  withhold_ra {ms}            hold back each RA owed a client link ms long
  chunked_reply {service, action, values, chunk_bytes?, gskey?, silent?, count?}
                              the brain answers that request in "chunk"/"more"
                              slices of a compressed envelope (special_actions.py)
  shell_open {from_gsnumber, address?, token?, token_from?, context?, preferredShells?},
  shell_raw {shell, data}, shell_type {shell, text}, shell_resize {shell, rows,
  columns}, shell_read {shell, until?, wait_ms?}, shell_close {shell}: a
                              representative's shell console (shell_console.py)
  canned_script {service?, commands, shell_id?, rep?, token?, csfiles?,
  allow_elevated?, response_address?}, canned_abort {service?, shell_id?}:
                              a representative's canned scripts (canned.py)
  ft_get {address, token, filenames, dest, resume?, cancel_after?, keep_partial?,
  anonymous?, info?}, ft_put {address, token, save_to, files | lines, cancel_after?,
  keep_partial?}: a representative's
                              download and upload through the engine
                              (ft_get and ft_serve take relay: true: the
                              bytes come through the node's content relay)
  relay {mode?, message?, is_tag?, after?, bytes?}  the node's content relay
                              "FTRelay" and how it behaves (relay.py)
  log_mailbox {name?}, log_recording {name?, find?}: a shell recording's log
                              mailbox and what it holds (recording.py)

A pinned client's connection (Upgrade "palvero support desk pinned client
full thin") is served as the thin protocol; these commands act on the newest
open one (or on "session": N). Each answers at once; what the client sends
back is found with "wait" and "events" ("thin_in" for every message, "pinned_in"
with the decoded fields of the client's group messages, "thin_environment",
"thin_hello", "thin_pong", "thin_response", "thin_compress_reset",
"thin_bad_input", "thin_closed"). Commands that ask for an answer wait for it,
bounded by wait_ms (10000), unless given "wait": false; meanwhile the channel
they came on answers nothing else (the control socket takes several clients).

  set {hold_ms}               how long a request on "/hold" is held unanswered
                              (600000 at first; "hold_begin", "hold_end" with by_client)
  set {thin_idle_drop_s}      a pinned connection on which the client sent nothing
                            for that many seconds is closed ("thin_closed", "idle")
  set {pinned_answer}         {"action": "success", "key", "token"} or
                              {"action": "failure", "reason"}: answer every
                              login at once; null: only on command
  thin_status                 hello, login fields, environment, compression
  thin_send {type, payload | fields [kinds], request_id?, response_value?, compress?}
  thin_batch {messages}       several messages in one write
  thin_raw {data}             bytes (hex) as they are, e.g. half a message
  thin_request {type, payload?, request_id, wait_ms?}  a request; answers the
                              client's thinResponse ("code": 40 when unhandled)
  thin_ping                   a ping; the pong arrives as "thin_pong"
  thin_environment {values, scope?}   push environment values {id: text}
  thin_need_environment {env_id, wait_ms?}  ask for one; answers the values sent
  thin_translations {map}     the translation table
  thin_atom {index, text}
  thin_quit {reason}, thin_quit_pending {seconds}
  thin_compression {action: start | stop | outgoing, value?, on?}
  thin_misbehave {action}     bad_header {bytes?}, huge_length {length?,
                              send_bytes?, send_ms?, wait_ms?}, corrupt_segment {bytes?, size?},
                              silence {hold_ms}, speak, close_mid_message {cut?}, close
  pinned_auth_success {key?, token?}   no token: the key field alone (bare: 00)
  pinned_auth_failure {reason}
  pinned_config {values | text, push_certificate?}  escaped map of the
                              configuration; push_certificate adds "pct", the
                              appliance's own DER server certificate
  passive_connect {port, action?, details? | payload?, certificate: own | other, stall_ms?}
                              connect to a passive client's listener as its TLS
                              server and run the exchange; answers (and records
                              as "passive_in") what the client sent
  pinned_request_stats {wait_ms?}      answers the client's thinPinnedStatsUpdate
  pinned_start_session {key, quiet?, info?}
  pinned_wakeup {addresses | text, password?}
  pinned_endpoint_job {job | text}
  pinned_unpin {reason?}
  pinned_begin_upgrade {name}
  upgrade_expect {name, line? | refuse? | silence_ms? | clear?}   how an upgrade
                              connection under that name is answered (upgrade.py)
  pinned_account_discovery {reference, wait_ms?}   answers the result
  pinned_account_rotate {reference, second?, wait_ms?}
  pinned_certificate_get {reference, wait_ms?}
"""

import json
import os
import socket
import sys
import threading

from . import canned, chat, conference, escaped, fileoffers, filetransfer, passive, pinned, prompt, recording, relay, shell_console, special_actions, sysinfo, thin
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
            for key in ("version", "heartbeat_limit", "ping_interval", "master_as_slave", "cluster", "conference_join"):
                if key in r:
                    setattr(s, key, r[key])
            if "patches" in r:
                s.patches = dict(r["patches"])
            if "session_keys" in r:
                s.session_keys = list(r["session_keys"])
            if "private" in r:
                s.default_private = dict(r["private"])
            if "rdf" in r:
                s.rdf = dict(r["rdf"]) if r["rdf"] else None
            if "gskey" in r:
                s.fixed_gskey = r["gskey"]
            if "server_time_ms" in r:
                s.fixed_time_ms = r["server_time_ms"]
            if "locales" in r:
                s.locales = None if r["locales"] is None else [str(e) for e in r["locales"]]
            if "pinned_answer" in r:
                answer = dict(r["pinned_answer"]) if r["pinned_answer"] else None
                if answer and answer.get("action", "success") not in ("success", "failure"):
                    raise ValueError("pinned_answer's action is success or failure")
                s.pinned_answer = answer
            if "hold_ms" in r:
                s.hold_ms = max(0, min(int(r["hold_ms"]), 3600000))
            if "thin_idle_drop_s" in r:
                s.thin_idle_drop_s = max(0.0, float(r["thin_idle_drop_s"] or 0))
            return {}
        if cmd == "upgrade_expect":
            return a.upgrades.set(r)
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
                            int(r.get("timeout_ms", 10000)) / 1000.0,
                            None if r.get("from") is None else str(r["from"]))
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
                a.recorders.append(Recorder(a, mailbox, bool(r.get("raw", False))))
            return {"address": str(mailbox.address)}
        if cmd == "events":
            found = a.events.select(r.get("event"), int(r.get("since", 0)), **dict(r.get("match", {})))
            return {"count": len(found)} if r.get("count") else {"events": found}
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
        answer = conference.control(a, cmd, r)
        if answer is not None:
            return answer
        answer = chat.control(a, cmd, r)
        if answer is not None:
            return answer
        answer = fileoffers.control(a, cmd, r)
        if answer is not None:
            return answer
        answer = special_actions.control(a, cmd, r)
        if answer is not None:
            return answer
        answer = prompt.control(a, cmd, r)
        if answer is not None:
            return answer
        if cmd in ("si_request", "si_address", "withhold_ra"):
            return sysinfo.control(a, cmd, r)
        if isinstance(cmd, str) and (cmd.startswith("thin_") or cmd.startswith("pinned_")):
            return self._thin(cmd, r)
        if cmd == "relay":
            return relay.control(a, cmd, r)
        if isinstance(cmd, str) and cmd.startswith("ft_"):
            return filetransfer.control(a, cmd, r)
        answer = shell_console.control(a, cmd, r)
        if answer is not None:
            return answer
        answer = passive.control(a, cmd, r)
        if answer is not None:
            return answer
        answer = canned.control(a, cmd, r)
        if answer is not None:
            return answer
        answer = recording.control(a, cmd, r)
        if answer is not None:
            return answer
        raise ValueError("unknown command %r" % cmd)

    # ---- the pinned client's thin connection ------------------------------
    def _thin(self, cmd, r):
        a = self.a
        server = a.thin_server(r.get("session"))
        wait_s = min(int(r.get("wait_ms", 10000)), MAX_WAIT_MS) / 1000.0

        def answer_of(since, kind, **match):
            event = a.events.wait(kind, wait_s, since, session=server.number, **match)
            if event is None:
                raise TimeoutError("no %s %s within %d ms" % (kind, match, wait_s * 1000))
            return event

        typed = {"pinned_auth_failure": ("thinPinnedAuthenticateFailure", ["reason"]),
                 "pinned_unpin": ("thinPinnedUnpin", ["reason"]),
                 "pinned_begin_upgrade": ("thinVersioningBeginUpgrade", ["name"])}
        if cmd == "thin_status":
            return server.describe()
        if cmd == "thin_send":
            return {"compressed": server.send(pinned.message_from_request(r), r.get("compress"))}
        if cmd == "thin_raw":
            data = bytes.fromhex(r.get("data", ""))
            server.write_raw(data)
            return {"length": len(data)}
        if cmd == "thin_batch":
            data = b"".join(thin.serialize(pinned.message_from_request(m)) for m in r["messages"])
            server.write_raw(data)
            return {"length": len(data)}
        if cmd == "thin_request":
            request_id = int(r.get("request_id", 1))
            if request_id == 0:
                raise ValueError("a request needs a request_id")
            since = len(a.events)
            server.send(pinned.message_from_request(dict(r, request_id=request_id)), r.get("compress"))
            if not r.get("wait", True):
                return {}
            event = answer_of(since, "thin_response", request_id=request_id)
            return {"code": event["code"], "response_value": event["response_value"]}
        if cmd == "thin_ping":
            server.ping()
            return {}
        if cmd == "thin_environment":
            payload = thin.environment_payload(dict(r.get("values", {})), r.get("scope", ""))
            server.send(thin.Message(thin.SET_ENVIRONMENT, payload))
            return {}
        if cmd == "thin_need_environment":
            since = len(a.events)
            server.send(thin.Message(thin.NEED_ENVIRONMENT, thin.varint(int(r["env_id"]))))
            if not r.get("wait", True):
                return {}
            event = answer_of(since, "thin_environment", scope="")
            return {"values": event["values"]}
        if cmd == "thin_translations":
            server.send(thin.Message(thin.SET_TRANSLATIONS, thin.blob(escaped.map_to_text(dict(r.get("map", {}))))))
            return {}
        if cmd == "thin_atom":
            server.send(thin.Message(thin.SET_ATOM, bytes([int(r["index"]) & 0xFF]) + thin.blob(r.get("text", ""))))
            return {}
        if cmd == "thin_quit":
            server.send(thin.Message(thin.QUIT, thin.blob(r.get("reason", ""))))
            return {}
        if cmd == "thin_quit_pending":
            server.send(thin.Message(thin.QUIT_PENDING, thin.varint(int(r.get("seconds", 0)))))
            return {}
        if cmd == "thin_compression":
            action = r.get("action", "start")
            if action == "start":
                server.start_compression()
            elif action == "stop":
                server.stop_compression(int(r.get("value", 0)))
            elif action == "outgoing":
                server.compress_out = bool(r.get("on", True))
            else:
                raise ValueError("thin_compression action is start, stop or outgoing")
            return {}
        if cmd == "thin_misbehave":
            return server.misbehave(r.get("action"), r)
        if cmd == "pinned_auth_success":
            return {"compressed": server.authenticate_success(r.get("key", ""), r.get("token"))}
        if cmd in typed:
            name, keys = typed[cmd]
            return {"compressed": server.send_typed(name, [r.get(k, "") for k in keys])}
        if cmd == "pinned_config":
            text = r["text"] if "text" in r else escaped.map_to_text(dict(r.get("values", {})))
            if r.get("push_certificate"):
                # The DER bytes travel as they are: the text goes out as latin-1.
                values = dict(escaped.text_to_map(text))
                values["pct"] = passive.own_der(a).decode("latin-1")
                text = escaped.map_to_text(values).encode("latin-1")
            return {"compressed": server.send_typed("thinPinnedConfigUpdate", [text])}
        if cmd == "pinned_request_stats":
            since = len(a.events)
            server.send_typed("thinPinnedRequestStatsUpdate", [])
            if not r.get("wait", True):
                return {}
            event = answer_of(since, "pinned_in", name="thinPinnedStatsUpdate")
            return {"stats": event["fields"]["stats"], "stats_map": event["stats_map"]}
        if cmd == "pinned_start_session":
            values = [r.get("key", ""), int(r.get("quiet", 0))]
            if "info" in r:
                values.append(r["info"])
            return {"compressed": server.send_typed("thinPinnedStartSession", values)}
        if cmd == "pinned_wakeup":
            text = r["text"] if "text" in r else escaped.join_list(list(r.get("addresses", [])))
            return {"compressed": server.send_typed("thinPinnedBroadcastWakeup", [text, r.get("password", "")])}
        if cmd == "pinned_endpoint_job":
            text = r["text"] if "text" in r else json.dumps(r.get("job", {}), separators=(",", ":"))
            return {"compressed": server.send_typed("thinPinnedDeliverEndpointJob", [text])}
        if cmd == "pinned_account_discovery":
            since = len(a.events)
            server.send_typed("thinAccountDiscovery", [r.get("reference", "")])
            if not r.get("wait", True):
                return {}
            event = answer_of(since, "pinned_in", name="thinAccountDiscoveryResult",
                              fields={"reference": r.get("reference", "")})
            return {"fields": event["fields"]}
        if cmd == "pinned_account_rotate":
            since = len(a.events)
            server.send_typed("thinAccountRotate", [r.get("reference", ""), r.get("second", "")])
            if not r.get("wait", True):
                return {}
            event = answer_of(since, "pinned_in", name="thinAccountRotateResult",
                              fields={"reference": r.get("reference", "")})
            return {"fields": event["fields"]}
        if cmd == "pinned_certificate_get":
            since = len(a.events)
            server.send_typed("thinEphemeralCertificateGet", [r.get("reference", "")])
            if not r.get("wait", True):
                return {}
            event = answer_of(since, "pinned_in", name="thinEphemeralCertificateGot",
                              fields={"reference": r.get("reference", "")})
            return {"fields": event["fields"]}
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
