"""A representative's prompts to the customer's side of the conference.

Control commands (control.py hands them over):

  prompt_show {from_gsnumber, title, prompt_id, elements: [{text, alt?,
               response?, default?, noDisable?}], mailbox?}
      a "Prompt" "ShowPrompt" from the representatives' mailbox to the
      client's feeder. An element with "response" (or "default" or
      "noDisable") has an "onclick" whose "responseAddress" is `mailbox`
      (an address "node:router:handler") or else the appliance's own
      recording mailbox "prompt_responses", which records every payload it
      gets as a "mailbox_payload" event (hex bytes, length, source). The
      answer names the address used.
  prompt_cancel {prompt_id?}
      a "CancelShowPrompt", with "id" only when one is given.

The prompt's "id" travels as "prompt_id": "id" is the control channel's own
number of the command.
"""

import threading

from . import conference, escaped

SERVICE = "Prompt"
_lock = threading.Lock()


def response_mailbox(appliance):
    """The recording mailbox that prompts' responses go to (made once)."""
    from .brain import Recorder
    with _lock:
        mailbox = getattr(appliance, "prompt_mailbox", None)
        if mailbox is None:
            mailbox = appliance.router.create_mailbox("prompt_responses", 0)
            appliance.prompt_mailbox = mailbox
            with appliance.lock:
                appliance.recorders.append(Recorder(appliance, mailbox, True))
        return mailbox


def element_text(element, address):
    """One element's escaped map text, as the client reads it."""
    fields = {"text": str(element.get("text", ""))}
    if "alt" in element:
        fields["alt"] = str(element["alt"])
    onclick = {}
    if "response" in element:
        onclick["response"] = str(element["response"])
    if "default" in element:
        onclick["default"] = str(int(element["default"]))
    if element.get("noDisable"):
        onclick["noDisable"] = "1"
    if onclick:
        onclick["responseAddress"] = address
        fields["onclick"] = escaped.map_to_text(onclick)
    return escaped.map_to_text(fields)


def show_message(c, session, r, address):
    """The "ShowPrompt" of a prompt_show command."""
    elements = list(r.get("elements", []))
    m = {"action": "ShowPrompt", "requestAction": "", "gskey": session.gskey, "ckey": c.key,
         "gsnumber": str(r.get("from_gsnumber", "")), "title": str(r.get("title", "")), "id": str(r.get("prompt_id", "")),
         "priority": "0", "decisionLevel": "normal", "elementCount": str(len(elements))}
    for i, element in enumerate(elements):
        m["element%d" % i] = element_text(element, address)
    return m


def cancel_message(c, session, r):
    m = {"action": "CancelShowPrompt", "gskey": session.gskey, "ckey": c.key}
    if "prompt_id" in r:
        m["id"] = str(r["prompt_id"])
    return m


def control(appliance, cmd, r):
    """prompt_show and prompt_cancel; None for any other command."""
    if cmd not in ("prompt_show", "prompt_cancel"):
        return None
    session = appliance.current()
    if session is None or session.feeder is None:
        raise ValueError("no session")
    c = conference.conference_of(session)
    from .brain import build_payload
    if cmd == "prompt_show":
        address = str(r["mailbox"]) if r.get("mailbox") else str(response_mailbox(appliance).address)
        message = show_message(c, session, r, address)
    else:
        address = None
        message = cancel_message(c, session, r)
    sender = conference._rep_mailbox(appliance)
    result = sender.write(session.feeder, build_payload(SERVICE, message), 10.0)
    appliance.events.add("prompt_sent", values=message, result=result)
    return {"result": result, "from": str(sender.address), "responseAddress": address}
