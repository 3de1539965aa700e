"""The appliance's "Chat" service of a customer session's conference.

The client's "MessageToConference" becomes a "MessageFromConference" for
each member its filter keys address ("filterTo_gstype": the members of that
type; "filterTo_gsnumbers": the comma-separated numbers; neither: every
member), other than the sender unless "returnToSender" is "1". The message
keeps the sender's keys (but "action", "gskey" and "returnToSender") and
gains "timestamp" (whole seconds) and the sender's "from_gsnumber",
"from_publicName" and "from_privateName". A delivery to the client goes to
its feeder; one to a representative is recorded as a "chat_delivered" event
(to, values).

Control command (control.py hands it over):

  chat_send {from_gsnumber, body?, isTyping?, renderAsStatus?, statusType?,
             filterTo_gstype?, filterTo_gsnumbers?}
      a representative's line or notice, delivered the same way; the
      representative must be a member.

Events: "chat_received" (values of the client's message), "chat_delivered".
"""

import time

from . import conference

SERVICE = "Chat"
OPTIONAL = ("body", "isTyping", "renderAsStatus", "statusType", "filterTo_gstype", "filterTo_gsnumbers")


def handles(service, action):
    return service == SERVICE and action == "MessageToConference"


def addressees(c, values):
    """The member numbers the message's filter keys address, in member order."""
    if values.get("filterTo_gstype", ""):
        wanted = values["filterTo_gstype"]
        return [n for n, m in c.members.items() if m.get("gstype", "") == wanted]
    if "filterTo_gsnumbers" in values:
        listed = [n for n in values["filterTo_gsnumbers"].split(",") if n]
        return [n for n in c.members if n in listed]
    return list(c.members)


def message_from(c, sender, values, now=None):
    """The "MessageFromConference" the sender's message becomes."""
    m = {k: v for k, v in values.items() if k not in ("action", "gskey", "returnToSender")}
    member = c.members.get(sender, {})
    m.update({"action": "MessageFromConference", "ckey": c.key,
              "timestamp": str(int(time.time() if now is None else now)),
              "from_gsnumber": sender, "from_publicName": member.get("public_name", ""),
              "from_privateName": member.get("private_name", "")})
    return m


def deliver(appliance, session, c, sender, values, now=None):
    """Delivers to every addressee; the numbers delivered to."""
    message = message_from(c, sender, values, now)
    if values.get("returnToSender", "0") == "1":
        message["returnToSender"] = "1"
    to = [n for n in addressees(c, values) if n != sender or values.get("returnToSender", "0") == "1"]
    for number in to:
        if number == c.own:
            conference._push(appliance, session, SERVICE, message)
        else:
            appliance.events.add("chat_delivered", to=number, values=message)
    return to


def handle(appliance, session, values):
    """The client's "MessageToConference"."""
    if session is None:
        appliance.events.add("chat_no_session")
        return
    c = conference.conference_of(session)
    appliance.events.add("chat_received", values=values)
    if values.get("ckey", "") != c.key:
        appliance.events.add("conference_wrong_key", service=SERVICE, action="MessageToConference",
                             ckey=values.get("ckey", ""))
        return
    deliver(appliance, session, c, c.own, values)


def control(appliance, cmd, r):
    """chat_send; None for any other command."""
    if cmd != "chat_send":
        return None
    session = appliance.current()
    if session is None:
        raise ValueError("no session")
    c = conference.conference_of(session)
    sender = str(r.get("from_gsnumber", ""))
    if sender not in c.members:
        raise ValueError("no member %r" % sender)
    values = {"ckey": c.key}
    for key in OPTIONAL:
        if key in r:
            values[key] = str(r[key])
    return {"to": deliver(appliance, session, c, sender, values)}
