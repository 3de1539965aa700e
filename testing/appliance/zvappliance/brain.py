"""The appliance brain's services that the client calls after login, as
dispatched messages: a payload is the service name, a line feed and the
escaped map text of the values; answers go to the request's
"responseAddress".

  Director GetGatewaySessionValues   -> GotGatewaySessionValues (private values)
  Director SetGatewaySessionValues   (changes stored; an empty value removes)
  Director GatewaySessionClientIsReady (recorded; the conference's join follows)
  the conference's messages               (conference.py)
  General  GetClusterInfo            -> the cluster description under "nodes"
  General  GetIsOkayToUseMasterAsSlave -> "allowed"
  General  GetSlaveAuthToken         -> "authToken", "ttl" (cluster.py)
  a chunked_reply rule's service and action -> "chunk"/"more" replies
                                      (special_actions.py)

Anything else is recorded, and answered only by a reply rule that a test
installed through the control channel.
"""

import threading

from . import chat, conference, escaped, fileoffers, shell_console, special_actions
from .frames import Address


def parse_payload(payload):
    text = payload.decode("latin-1")
    if "\n" not in text:
        return None, None
    service, rest = text.split("\n", 1)
    return service, escaped.text_to_map(rest)


def build_payload(service, values):
    return (service + "\n" + escaped.map_to_text(values)).encode("latin-1")


def node_text(node):
    return escaped.map_to_text({k: str(node[k]) for k in ("canonicalHostname", "isEnabled", "isMaster", "nodeID",
                                                           "port", "timezoneOffset")})


def cluster_text(cluster):
    values = {k: str(v) for k, v in cluster.items() if k != "nodes"}
    values["nodes"] = escaped.join_list([node_text(n) for n in cluster.get("nodes", [])], ";")
    return escaped.map_to_text(values)


class Recorder:
    """A further mailbox of the appliance (a representative's, say) that
    records every dispatched message the client sends to it."""

    def __init__(self, appliance, mailbox, raw=False):
        self.appliance = appliance
        self.mailbox = mailbox
        # raw: every payload is recorded as its bytes (a log stream), not
        # parsed as a message.
        self.raw = raw
        self.stopped = False
        threading.Thread(target=self._run, name="mailbox-" + mailbox.name, daemon=True).start()

    def stop(self):
        self.stopped = True

    def _run(self):
        while not self.stopped:
            frame = self.mailbox.read(0.5)
            if frame is None:
                continue
            if self.raw:
                self.appliance.events.add("mailbox_payload", mailbox=self.mailbox.name, hex=frame.payload.hex(),
                                          length=len(frame.payload), loggable=bool(frame.flags & 1),
                                          src=str(frame.src), to=str(frame.dst))
                continue
            service, values = parse_payload(frame.payload)
            if service is None:
                self.appliance.events.add("malformed_message", to=str(frame.dst),
                                          payload=frame.payload.decode("latin-1"))
                continue
            self.appliance.events.add("message", mailbox=self.mailbox.name, service=service,
                                      action=values.get("action", ""), values=values, src=str(frame.src),
                                      to=str(frame.dst), loggable=bool(frame.flags & 1), session=None)


class Brain:
    def __init__(self, appliance, mailbox):
        self.appliance = appliance
        self.mailbox = mailbox
        self.thread = threading.Thread(target=self._run, name="brain", daemon=True)
        self.stopped = False

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopped = True

    def _run(self):
        while not self.stopped:
            frame = self.mailbox.read(0.5)
            if frame is None:
                continue
            try:
                self.handle(frame)
            except Exception as e:  # a fault here must not stop the brain
                self.appliance.events.add("brain_error", error=repr(e))

    def handle(self, frame):
        a = self.appliance
        service, values = parse_payload(frame.payload)
        if service is None:
            a.events.add("malformed_message", to=str(frame.dst), payload=frame.payload.decode("latin-1"))
            return
        session = a.session_by_gskey(values.get("gskey", ""))
        a.events.add("message", mailbox="brain", service=service, action=values.get("action", ""), values=values,
                     src=str(frame.src), to=str(frame.dst), loggable=bool(frame.flags & 1),
                     session=session.number if session else None)
        action = values.get("action", "")
        reply = None
        step = None
        if service == "Director" and action == "GetGatewaySessionValues":
            step = "session_values"
            private = session.private if session else {}
            reply = ("Director", {"action": "GotGatewaySessionValues", "gskey": values.get("gskey", ""),
                                  "private": escaped.map_to_text(private)})
        elif service == "Director" and action == "SetGatewaySessionValues":
            if session:
                for key, value in escaped.text_to_map(values.get("private", "")).items():
                    if value:
                        session.private[key] = value
                    else:
                        session.private.pop(key, None)
        elif service == "Director" and action == "GatewaySessionClientIsReady":
            if session:
                session.set_phase("ready")
                if a.settings.conference_join:
                    conference.send_join(a, session)
        elif service == "Director" and action == "GetMasterGSNumberForAddress":
            their = values.get("their_address", "")
            # A console's own stream names its member; else the session behind the router.
            member = shell_console.member_of_console(a, their) or conference.member_behind(a, their)
            reply = ("Director", {"action": "GotMasterGSNumberForAddress", "gskey": values.get("gskey", ""),
                                  "their_address": their, "their_master_gsnumber": member})
        elif service == "Director" and action == "IsGSNumberWithinConference":
            within = session is not None and conference.is_member(session, values.get("ckey", ""),
                                                                  values.get("their_gsnumber", ""))
            reply = ("Director", {"action": "GSNumberIsWithinConference", "gskey": values.get("gskey", ""),
                                  "ckey": values.get("ckey", ""), "their_gsnumber": values.get("their_gsnumber", ""),
                                  "result": "1" if within else "0"})
        elif conference.handles(service, action):
            conference.handle(a, session, service, values, bool(frame.flags & 1))
        elif chat.handles(service, action):
            chat.handle(a, session, values)
        elif fileoffers.handles(service, action):
            fileoffers.handle(a, session, values, bool(frame.flags & 1))
        elif special_actions.handles(a, service, action):
            special_actions.handle(a, session, service, values)
        elif service == "General" and action == "GetClusterInfo":
            step = "cluster_info"
            own = a.cluster is not None and a.settings.cluster is None
            reply = ("General", {"action": "GotClusterInfo", "gskey": values.get("gskey", ""),
                                 "nodes": a.cluster.description_text() if own
                                 else cluster_text(a.settings.cluster_for(a))})
        elif service == "General" and action == "GetSlaveAuthToken" and a.cluster is not None:
            step = "slave_token"
            answer = a.cluster.token_reply_for(values.get("nodeID", "0"), values.get("gskey", ""))
            if answer is None:
                a.events.add("token_refused", node=values.get("nodeID", ""))
                return
            reply = ("General", answer)
        elif service == "General" and action == "GetIsOkayToUseMasterAsSlave":
            step = "okay_master"
            reply = ("General", {"action": "GotIsOkayToUseMasterAsSlave", "gskey": values.get("gskey", ""),
                                 "allowed": a.settings.master_as_slave})
        else:
            rule = a.reply_rule(service, action)
            if rule:
                reply = (rule.get("reply_service", service), dict(rule.get("values", {})))
                reply[1].setdefault("gskey", values.get("gskey", ""))
        if reply is None:
            return
        if step:
            deviation = a.take_deviation(step)
            if deviation:
                act = deviation.get("action")
                if act == "silence":
                    return
                if act == "close":
                    if session:
                        session.drop("closed at %s (deviation)" % step)
                    return
                if act == "values":
                    reply[1].update(deviation.get("values", {}))
        target = Address.parse(values.get("responseAddress", ""))
        if target.router == 0:
            a.events.add("no_response_address", service=service, action=action)
            return
        secret = step == "slave_token"  # the token goes as a payload not to be logged
        result = a.router.write(target, build_payload(*reply), 10.0, 0 if secret else 1)
        shown = dict(reply[1], authToken="<%d characters>" % len(reply[1].get("authToken", ""))) if secret else reply[1]
        a.events.add("reply", service=reply[0], values=shown, to=str(target), result=result)
