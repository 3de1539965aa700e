"""The Director's conference of a customer session: one conference per
session, with the client as its member under the session's session_number.

- Join: when the client says "GatewaySessionClientIsReady" (after every
  login, so after each reconnect and restart), the Director sends it
  "GotConferenceMembership": the conference's key ("ckey"), type
  "support_desk:sdcust", its values ("conferenceValues"), the client's own
  member fields and values, and "passThruData" ("initial" = "1").
- The client's messages, answered on its feeder (they carry no
  "responseAddress"):
    Director GetConferenceMembers      -> ConferenceMembersAdded (every member,
                                          "requestAction" = "Director.GetConferenceMembers")
    Director SetConferenceMemberValues -> GotConferenceMemberValues (the same
                                          "public" / "private" texts), applied
    SupportDesk SetCapabilities        -> GotPublicConferenceMemberValues of the
                                          client ("values" = the "capflags" text), applied
    SupportDesk ServiceAccessReply     recorded as "grant_reply" with its loggable flag
    Director GetMasterGSNumberForAddress -> GotMasterGSNumberForAddress to its
                                          "responseAddress": "their_master_gsnumber", the
                                          session_number of the session whose router is at
                                          "their_address" ("" for none; a shell
                                          console's own address names its member)
    Director IsGSNumberWithinConference -> GSNumberIsWithinConference: "result"
                                          "1" when "their_gsnumber" is listed
- Control commands: conference_join (the join again), conference_member
  {op: add | remove | state | values, gsnumber, gstype?, public_name?,
  private_name?, state?, values?}, conference_values {values},
  grant_request {service, from_gsnumber, request_id?, values?} (an
  "AllowServiceAccess" from the representatives' mailbox "rep"; values are
  further keys of the request, e.g. a file-transfer grant's rights),
  conference_status.
"""

import threading

from . import escaped

CONFERENCE_TYPE = "support_desk:sdcust"
MEMBER_LIST_ACTION = "Director.GetConferenceMembers"

_lock = threading.Lock()


class Conference:
    def __init__(self, session):
        self.key = "conf%d" % session.number
        self.values = {"lsid": "L%d" % session.number}
        self.own = session.session_number
        self.members = {self.own: {"gsnumber": self.own, "gstype": "sdcust", "gsstate": "connected",
                                   "public_name": "Customer", "private_name": "Customer", "values": {}}}
        self.private = {}
        self.pass_thru = {"initial": "1"}

    def record(self, number):
        m = self.members[number]
        fields = {k: v for k, v in m.items() if k != "values"}
        if m["values"]:
            fields["values"] = escaped.map_to_text(m["values"])
        return escaped.map_to_text(fields)

    def describe(self):
        return {"ckey": self.key, "values": self.values, "members": self.members, "private": self.private,
                "own": self.own}


def conference_of(session):
    with _lock:
        conference = getattr(session, "conference", None)
        if conference is None:
            conference = Conference(session)
            session.conference = conference
        return conference


def apply(target, changes):
    for key, value in changes.items():
        if value:
            target[key] = value
        else:
            target.pop(key, None)


def join_message(session, c):
    own = c.members[c.own]
    return {"action": "GotConferenceMembership", "gskey": session.gskey, "ckey": c.key,
            "conferenceType": CONFERENCE_TYPE, "owner": "", "conferenceValues": escaped.map_to_text(c.values),
            "gstype": own["gstype"], "public_name": own["public_name"], "private_name": own["private_name"],
            "localeCode": "en-us", "localeName": "English", "userID": "0",
            "publicConferenceMemberValues": escaped.map_to_text(own["values"]),
            "privateConferenceMemberValues": escaped.map_to_text(c.private),
            "passThruData": escaped.map_to_text(c.pass_thru)}


def _push(appliance, session, service, values):
    from .brain import build_payload
    if session.feeder is None:
        raise ValueError("no client feeder to push to")
    result = appliance.router.write(session.feeder, build_payload(service, values), 10.0, 1)
    appliance.events.add("pushed", service=service, values=values, to=str(session.feeder), result=result)
    return result


def send_join(appliance, session):
    c = conference_of(session)
    result = _push(appliance, session, "Director", join_message(session, c))
    appliance.events.add("conference_join", session=session.number, ckey=c.key, result=result)
    return result


HANDLED = {("Director", "GetConferenceMembers"), ("Director", "SetConferenceMemberValues"),
           ("SupportDesk", "SetCapabilities"), ("SupportDesk", "ServiceAccessReply")}


def handles(service, action):
    return (service, action) in HANDLED


def handle(appliance, session, service, values, loggable):
    """One of the client's conference messages (HANDLED)."""
    action = values.get("action", "")
    if session is None:
        appliance.events.add("conference_no_session", service=service, action=action)
        return
    c = conference_of(session)
    if values.get("ckey", "") != c.key:
        appliance.events.add("conference_wrong_key", service=service, action=action, ckey=values.get("ckey", ""))
        return
    if action == "GetConferenceMembers":
        answer = {"action": "ConferenceMembersAdded", "ckey": c.key, "requestAction": MEMBER_LIST_ACTION,
                  "memberCount": str(len(c.members))}
        for i, number in enumerate(list(c.members)):
            answer["member%d" % i] = c.record(number)
        _push(appliance, session, "Director", answer)
    elif action == "SetConferenceMemberValues":
        answer = {"action": "GotConferenceMemberValues", "ckey": c.key, "gskey": session.gskey}
        if "public" in values:
            apply(c.members[c.own]["values"], escaped.text_to_map(values["public"]))
            answer["public"] = values["public"]
        if "private" in values:
            apply(c.private, escaped.text_to_map(values["private"]))
            answer["private"] = values["private"]
        _push(appliance, session, "Director", answer)
    elif action == "SetCapabilities":
        changes = escaped.text_to_map(values.get("capflags", ""))
        apply(c.members[c.own]["values"], changes)
        appliance.events.add("capabilities", session=session.number, values=changes)
        _push(appliance, session, "Director", {"action": "GotPublicConferenceMemberValues", "ckey": c.key,
                                                "their_gsnumber": c.own, "values": values.get("capflags", "")})
    elif action == "ServiceAccessReply":
        appliance.events.add("grant_reply", session=session.number, values=values, loggable=loggable)


def control(appliance, cmd, r):
    """The conference's control commands; None when cmd is not one."""
    session = appliance.current()
    if cmd not in ("conference_join", "conference_member", "conference_values", "grant_request",
                   "conference_status"):
        return None
    if session is None:
        raise ValueError("no session")
    c = conference_of(session)
    if cmd == "conference_status":
        return c.describe()
    if cmd == "conference_join":
        return {"result": send_join(appliance, session)}
    if cmd == "conference_values":
        changes = {str(k): str(v) for k, v in dict(r.get("values", {})).items()}
        apply(c.values, changes)
        return {"result": _push(appliance, session, "Director",
                                {"action": "GotConferenceValues", "ckey": c.key, "gskey": session.gskey,
                                 "private": escaped.map_to_text(changes)})}
    if cmd == "grant_request":
        mailbox = _rep_mailbox(appliance)
        from .brain import build_payload
        request = {"action": "AllowServiceAccess", "ckey": c.key, "gskey": session.gskey,
                   "service": str(r.get("service", "")), "from_gsnumber": str(r.get("from_gsnumber", "")),
                   "request_id": str(r.get("request_id", "1"))}
        for key, value in dict(r.get("values", {})).items():
            request.setdefault(str(key), str(value))
        result = mailbox.write(session.feeder, build_payload("SupportDesk", request), 10.0)
        appliance.events.add("grant_request", session=session.number, values=request, result=result)
        return {"result": result, "from": str(mailbox.address)}
    # conference_member
    op = r.get("op")
    number = str(r.get("gsnumber", ""))
    if op == "add":
        c.members[number] = {"gsnumber": number, "gstype": str(r.get("gstype", "rep")),
                             "gsstate": str(r.get("state", "connected")),
                             "public_name": str(r.get("public_name", "Rep " + number)),
                             "private_name": str(r.get("private_name", "Rep " + number)),
                             "values": {str(k): str(v) for k, v in dict(r.get("values", {})).items()}}
        message = {"action": "ConferenceMembersAdded", "ckey": c.key, "memberCount": "1",
                   "member0": c.record(number)}
    elif op == "remove":
        c.members.pop(number, None)
        message = {"action": "ConferenceMembersRemoved", "ckey": c.key, "memberCount": "1", "member0": number}
    elif op == "state":
        state = str(r.get("state", "connected"))
        if number in c.members:
            c.members[number]["gsstate"] = state
        message = {"action": "ConferenceMembersStateChanged", "ckey": c.key, "memberCount": "1",
                   "member0": escaped.map_to_text({"gsnumber": number, "gsstate": state})}
    elif op == "values":
        changes = {str(k): str(v) for k, v in dict(r.get("values", {})).items()}
        if number in c.members:
            apply(c.members[number]["values"], changes)
        message = {"action": "GotPublicConferenceMemberValues", "ckey": c.key, "their_gsnumber": number,
                   "values": escaped.map_to_text(changes)}
    else:
        raise ValueError("conference_member's op is add, remove, state or values")
    if not r.get("push", True):
        return {"members": len(c.members)}
    return {"result": _push(appliance, session, "Director", message)}


def is_member(session, ckey, gsnumber):
    """Whether the session's conference (of that key) lists the member."""
    c = conference_of(session)
    return bool(gsnumber) and ckey == c.key and gsnumber in c.members


def member_behind(appliance, address_text):
    """The session_number of the session whose router is at the address
    (node:router:handler), "" for none: who stands behind a router."""
    from .frames import Address
    address = Address.parse(address_text)
    if address.node != appliance.router.node_id:
        return ""
    with appliance.lock:
        sessions = list(appliance.sessions)
    for session in reversed(sessions):
        link = getattr(session, "link", None)
        if link is not None and not link.closed and link.peer_router == address.router:
            return session.session_number or ""
    return ""


def _rep_mailbox(appliance):
    with _lock:
        mailbox = getattr(appliance, "rep_mailbox", None)
        if mailbox is None:
            mailbox = appliance.router.create_mailbox("rep", 0)
            appliance.rep_mailbox = mailbox
        return mailbox
