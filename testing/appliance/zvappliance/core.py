"""The appliance itself: settings, one Session per gateway connection, the
accept loop, and the operations that the control channel offers."""

import secrets
import socket
import threading
import time

from . import cluster as cluster_module, customer, front, pinned, router as routing
from .brain import Brain, build_payload
from .conn import Conn, Closed, Timeout
from .events import EventLog
from .frames import Address, Frame
from .gateway import Gateway, HandshakeEnded
from .streams import Listener
from .update import UpdateOffer
from . import upgrade as upgrade_module

BRAIN_HANDLER = 16

# Every step a deviation can replace, and what the appliance does there.
DEVIATION_STEPS = {
    "ns": "the answer to GET /ns (actions: status, close, silence)",
    "np": "the answer to HEAD /np (actions: status, close, silence, reply = the X-Request-Id sent back)",
    "first_line": "the version line (reply with text; '@...' for a message to the customer; '' for an empty line)",
    "update_answer": "reading the client's answer to the version line (close)",
    "auth_line": "reading the client's authentication line (close)",
    "auth": "the authentication reply",
    "server_values": "the server values line (omit keys, values to override, reply with a raw line)",
    "update_token": "reading the client's update-token answer (close)",
    "router_address": "the router address line",
    "heartbeat": "the heartbeat limit line",
    "link_hello": "the link's hello line", "link_node": "the link's node ID line",
    "link_router": "the link's router ID line", "link_properties": "the link's properties line",
    "link_verdict": "the link's verdict byte (reply '0' refuses)",
    "stream_accept": "the preparation stream's accept (silence, or reply with another text)",
    "status": "the preparation status on the stream (silence, close, reply)",
    "session_values": "the GotGatewaySessionValues answer (silence, close, values to override)",
    "cluster_info": "the GetClusterInfo answer (silence, close, values)",
    "okay_master": "the GetIsOkayToUseMasterAsSlave answer (silence, close, values)",
    "slave_token": "the GetSlaveAuthToken answer (silence, close, values)",
}


class Settings:
    def __init__(self, args):
        self.version = args.version
        self.patches = dict(p.split("=", 1) for p in args.patch)
        self.session_keys = list(args.session_key)  # empty: any non-empty key
        self.ended_keys = set()
        self.resumable_keys = set()  # gateway keys a client may come back with (customer.py)
        self.heartbeat_limit = args.heartbeat_limit
        self.ping_interval = args.ping_interval
        self.fixed_time_ms = args.server_time_ms
        self.fixed_gskey = args.gskey
        self.next_session_number = args.first_session_number
        self.master_as_slave = "1"
        self.conference_join = True  # the join follows each "GatewaySessionClientIsReady"
        self.cluster = None  # None: one node, this appliance
        self.pinned_answer = None  # None: the control channel answers a pinned login
        self.thin_idle_drop_s = 0  # above 0: a pinned connection quiet that long is closed ("idle")
        self.default_private = {}  # private values every new session starts with
        self.rdf = None  # the translation file of "/get_rdf" (rdf.py); None: the asked locale, one text
        self.locales = None  # None: the web host's list is customer.LOCALES
        self.hold_ms = 600000  # how long a "/hold" request is held at most
        self.port = 0

    def server_time_ms(self):
        return self.fixed_time_ms if self.fixed_time_ms is not None else int(time.time() * 1000)

    def refusal(self, key):
        if not key:
            return "1 No session key given"
        if key in self.ended_keys:
            return "1 The session has ended"
        if self.session_keys and key not in self.session_keys and key not in self.resumable_keys:
            return "1 Invalid session key"
        return None

    def cluster_for(self, appliance):
        if self.cluster is not None:
            return self.cluster
        node = appliance.router.node_id
        return {
            "defaultReceiveNodeChooseMethod": 1, "defaultReceiveNodeID": node,
            "defaultReceiveNodeChooserAddress": "", "defaultReceiveNodeChooserPort": 0,
            "masterNodeID": node, "idleNodeConnectionTimeout": 60,
            "nodes": [{"nodeID": node, "isEnabled": 1, "canonicalHostname": "127.0.0.1", "port": self.port,
                       "isMaster": 1, "timezoneOffset": 0}],
        }


class Session:
    """One gateway connection from a client, from the HTTP front to the end."""

    def __init__(self, appliance, number, conn, peer):
        self.appliance = appliance
        self.number = number
        self.conn = conn
        self.peer = peer
        self.phase = "tls"
        self.gskey = ""
        self.session_number = ""
        self.auth = {}
        self.update_answer = None
        self.update_token_answer = None
        self.preparation = {}
        self.feeder = None
        self.feeder_text = ""
        self.private = dict(appliance.settings.default_private)
        self.link = None
        self.listener = None
        self.prep_stream = None
        self.brain_address = Address(appliance.router.node_id, appliance.router.router_id, BRAIN_HANDLER)
        self.transcript = []
        self.thin = None  # the thin server of a pinned client's connection
        self.ended = threading.Event()

    def set_phase(self, phase):
        if self.phase == phase:
            return
        self.phase = phase
        self.appliance.events.add("phase", session=self.number, phase=phase)

    def record(self, direction, step, data):
        self.transcript.append({"dir": direction, "step": step, "data": data.decode("latin-1")})
        self.appliance.events.add("line_" + direction, session=self.number, step=step, data=data.decode("latin-1"))

    def drop(self, reason):
        if self.link is not None:
            self.link.close(reason)
        self.conn.close()
        if self.phase != "closed":
            self.set_phase("closed")
        self.ended.set()

    def describe(self):
        return {"session": self.number, "phase": self.phase, "gskey": self.gskey,
                "session_number": self.session_number, "auth": self.auth,
                "client_router": self.link.peer_router if self.link else None,
                "feeder": str(self.feeder) if self.feeder else None,
                "listener": str(self.listener.address) if self.listener else None,
                "brain": str(self.brain_address), "preparation": self.preparation, "private": self.private,
                "link_up": bool(self.link and not self.link.closed),
                "nodelay": self.conn.no_delay(),
                "thin": self.thin.describe() if self.thin else None}


class Appliance:
    def __init__(self, args, workdir, certificates=None, cluster=None):
        self.args = args
        self.cluster = cluster  # the cluster.ClusterState this node belongs to
        self.workdir = workdir
        self.events = EventLog()
        self.settings = Settings(args)
        self.settings.update_offer = UpdateOffer(workdir, self.events)
        self.upgrades = upgrade_module.UpgradeExpectations()
        self.lock = threading.RLock()
        self.deviations = []
        self.reply_rules = []
        self.recorders = []
        self.http_status = {}
        self.sessions = []
        self.session_counter = 0
        self.stopping = threading.Event()
        self.down_until = 0.0
        self.router = routing.Router(self.events, node_id=args.node_id, router_id=args.router_id)
        self.brain = Brain(self, self.router.create_mailbox("brain", BRAIN_HANDLER))
        self.certificates = certificates or front.write_certificates(workdir, getattr(args, "cert_name", ()))
        self.cacert, self.cacert_der, cert, key = self.certificates
        self.context = front.server_context(cert, key)
        self.listener = front.listen(args.port)
        self.port = self.listener.getsockname()[1]
        self.settings.port = self.port
        self.accept_thread = threading.Thread(target=self._accept_loop, name="accept", daemon=True)

    def start(self):
        self.brain.start()
        self.accept_thread.start()

    def stop(self):
        self.stopping.set()
        self.brain.stop()
        for recorder in self.recorders:
            recorder.stop()
        with self.lock:
            sessions = list(self.sessions)
        for s in sessions:
            s.drop("appliance stopping")
        try:
            self.listener.close()
        except OSError:
            pass

    # ---- deviations and rules -------------------------------------------
    def take_deviation(self, step):
        with self.lock:
            for d in self.deviations:
                if d["step"] == step:
                    d["count"] -= 1
                    if d["count"] <= 0:
                        self.deviations.remove(d)
                    self.events.add("deviation", step=step, action=d.get("action"))
                    return d
        return None

    def reply_rule(self, service, action):
        with self.lock:
            for rule in self.reply_rules:
                if rule.get("service") == service and rule.get("action", action) == action:
                    if "count" in rule:
                        rule["count"] = int(rule["count"]) - 1
                        if rule["count"] <= 0:
                            self.reply_rules.remove(rule)
                    return rule
        return None

    # ---- sessions --------------------------------------------------------
    def session_by_gskey(self, gskey):
        with self.lock:
            for s in reversed(self.sessions):
                if s.gskey and s.gskey == gskey:
                    return s
        return None

    def current(self):
        with self.lock:
            for s in reversed(self.sessions):
                if s.link is not None and not s.link.closed:
                    return s
            return self.sessions[-1] if self.sessions else None

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                raw, peer = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            if time.monotonic() < self.down_until:
                raw.close()
                self.events.add("refused", reason="restarting")
                continue
            threading.Thread(target=self._serve, args=(raw, peer), name="conn", daemon=True).start()

    def _serve(self, raw, peer):
        with self.lock:
            self.session_counter += 1
            number = self.session_counter
        try:
            tls = front.tls_accept(self.context, raw)
        except (OSError, ValueError) as e:
            self.events.add("tls_failed", session=number, error=str(e))
            raw.close()
            return
        conn = Conn(tls)
        session = Session(self, number, conn, "%s:%d" % peer)
        with self.lock:
            self.sessions.append(session)
        session.set_phase("http")
        try:
            self._front(session)
        except (Closed, Timeout, HandshakeEnded, routing.LinkRefused) as e:
            self.events.add("session_ended", session=number, reason=str(e))
            session.drop(str(e))
        except Exception as e:
            self.events.add("session_error", session=number, error=repr(e))
            session.drop(repr(e))

    def _front(self, session):
        conn = session.conn
        request = front.read_request(conn)
        self.events.add("http_request", session=session.number, **request.as_dict())
        step = {"/ns": "ns", "/np": "np"}.get(request.path)
        deviation = self.take_deviation(step) if step else None
        if deviation:
            action = deviation.get("action")
            if action == "close":
                raise HandshakeEnded("closed at %s (deviation)" % step)
            if action == "silence":
                conn.wait_closed(deviation.get("hold_ms", 330000) / 1000.0)
                raise HandshakeEnded("silent at %s (deviation)" % step)
        if deviation and deviation.get("action") == "status":
            conn.write(front.response(int(deviation.get("status", 503)), [("Content-Length", "0"),
                                                                          ("Connection", "close")]))
            raise HandshakeEnded("answered %s with %s (deviation)" % (step, deviation.get("status")))
        if request.method == "HEAD" and request.path == "/np":
            echo = request.header("X-Request-Id")
            if deviation and deviation.get("action") == "reply":
                echo = deviation.get("text", "")
            headers = [("Content-Length", "0"), ("Connection", "close")]
            if echo or not (deviation and deviation.get("action") == "reply"):
                headers.insert(0, ("X-Request-Id", echo))
            conn.write(front.response(200, headers))
            raise HandshakeEnded("connection test answered")
        if request.path == "/hold":
            # Nothing is answered: an idle TLS client keeps one connection
            # open, as a yardstick beside an idle client.
            self.events.add("hold_begin", session=session.number)
            closed = conn.wait_closed(max(0, int(self.settings.hold_ms)) / 1000.0)
            self.events.add("hold_end", session=session.number, by_client=closed)
            raise HandshakeEnded("held (%s)" % ("closed by the client" if closed else "time up"))
        if self.cluster is not None and request.method == "GET" and request.path == "/node_info":
            conn.write(self.cluster.node_info(self))
            raise HandshakeEnded("node_info answered")
        document = customer.http_document(request.method, request.path, self.settings)
        if document is not None:
            conn.write(front.response(200, [("Content-Length", str(len(document))), ("Connection", "close")]))
            conn.write(document)
            raise HandshakeEnded("served %s" % request.path)
        if request.method != "GET" or request.path != "/ns":
            conn.write(front.response(404, [("Content-Length", "0"), ("Connection", "close")]))
            raise HandshakeEnded("unknown request %s %s" % (request.method, request.path))
        expected = self.upgrades.get(request.header("Upgrade") or "")
        if expected is not None:
            upgrade_module.serve(self, session, request, expected)
            return
        conn.write(front.response(101, [("Connection", "Upgrade"), ("Upgrade", request.header("Upgrade"))]))
        if self.cluster is not None and request.header("Upgrade") == cluster_module.OFFLOAD_APPLICATION:
            session.token_check = lambda line: self.cluster.check_token(self, line)
        if request.header("Upgrade") == pinned.IDENTIFICATION:
            self._pinned(session)
        else:
            self._gateway(session)

    def _pinned(self, session):
        session.thin = pinned.ThinServer(self, session)
        session.set_phase("thin")
        session.thin.run()

    def _gateway(self, session):
        s = self.settings
        with self.lock:
            session.gskey = s.fixed_gskey if s.fixed_gskey else secrets.token_hex(16)
            session.session_number = str(s.next_session_number)
            s.next_session_number += 1
        session.listener = Listener(self.router, 0, self.events, name="prep%d" % session.number,
                                    deviation=self.take_deviation)
        gateway = Gateway(session, session.conn, s, self.take_deviation, session.record)
        session.set_phase("lines")
        gateway.run_lines()
        session.set_phase("link")
        peer_router, window = routing.link_handshake(session.conn, self.router, self._link_deviation(),
                                                     session.record)
        link = routing.Link(self.router, session.conn, peer_router, window, ping_interval=s.ping_interval,
                            name="link%d" % session.number)
        link.on_close.append(lambda l, reason: session.set_phase("closed"))
        session.link = link
        link.start()
        self.events.add("link_up", session=session.number, peer_router=peer_router, window=window)
        session.set_phase("preparation")
        gateway.run_preparation()
        session.set_phase("prepared")
        customer.prepared(self, session)

    def _link_deviation(self):
        for step in ("link_hello", "link_node", "link_router", "link_properties", "link_verdict"):
            d = self.take_deviation(step)
            if d:
                return d
        return None

    def thin_server(self, number=None):
        """The thin server of the given session, else of the newest pinned
        connection that is still open (else the newest one)."""
        with self.lock:
            servers = [s.thin for s in self.sessions if s.thin is not None]
        if number is not None:
            for server in servers:
                if server.number == int(number):
                    return server
            raise ValueError("no pinned connection %s" % number)
        for server in reversed(servers):
            if not server.closed.is_set():
                return server
        if servers:
            return servers[-1]
        raise ValueError("no pinned connection")

    # ---- what the control channel does ----------------------------------
    def push(self, service, values, to=None, loggable=True, timeout=10.0, forged_from=None):
        session = self.current()
        if to is None:
            if session is None or session.feeder is None:
                raise ValueError("no client feeder to push to")
            target = session.feeder
        else:
            target = Address.parse(to)
        if forged_from is not None:
            # Straight onto the link with a source of the caller's choosing.
            source = Address.parse(forged_from)
            link = self.router.link_to(target.router)
            payload = build_payload(service, values)
            frame = Frame(source.node, source.router, target, payload, key=self.router.new_key(),
                          flags=1 if loggable else 0)
            result = len(payload) if link is not None and link.send_frame(frame) else -1
        else:
            result = self.router.write(target, build_payload(service, values), timeout, 1 if loggable else 0)
        self.events.add("pushed", service=service, values=values, to=str(target), result=result,
                        forged_from=forged_from)
        return result

    def restart(self, down_ms=0):
        with self.lock:
            sessions = list(self.sessions)
            self.down_until = time.monotonic() + down_ms / 1000.0
        for s in sessions:
            s.drop("appliance restarting")
        self.events.add("restarted", down_ms=down_ms)

    def end_session(self):
        session = self.current()
        if session is None:
            raise ValueError("no session")
        return customer.end(self, session)

    def end_sessions(self):
        """Ends every customer session that is still linked, as end_session
        does, so its client ends too."""
        with self.lock:
            sessions = [s for s in self.sessions
                        if s.gskey and s.link is not None and not s.link.closed and not s.ended.is_set()]
        for s in sessions:
            try:
                customer.end(self, s)
            except Exception as e:  # the session may go away meanwhile
                self.events.add("end_failed", session=s.number, error=repr(e))
