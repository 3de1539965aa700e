"""The appliance's "FileTransfer" service of a customer session's
conference: file offers.

The client's "OfferFiles" becomes a "FilesOffered" for each member its
filter keys address (as chat.py reads them: "filterTo_gstype",
"filterTo_gsnumbers", neither for every member), never the sender. The
"FilesOffered" holds what a file offer record is read from: "ckey", the
offering member as "gsnumber", the filter key it came with, "pathCount" and
the "path" + i entries as they came (a path that did not exist has no
entry, so the numbers can have gaps), "singleFileToTransfer" ("1" exactly
when one entry is there and it is not a directory), "serverAddress" and
"downloadToken" as they came, and "subChatFilter" when the offer had one.
A delivery to the client goes to its feeder; one to a representative is
recorded as a "files_offered" event (to, values).

Control command (control.py hands it over):

  file_offer {from_gsnumber, paths: [{name, size?, type?}], token?,
              server_address?, subChatFilter?, filterTo_gstype?,
              filterTo_gsnumbers?}
      a representative's offer ("type" "dir" or "file", the default),
      delivered the same way, so that one addressed to the client goes to
      it with push; the representative must be a member. Answers the
      numbers delivered to.

Events: "offer_files" (the client's request: values and whether its frame
was loggable), "files_offered".
"""

from . import chat, conference, escaped

SERVICE = "FileTransfer"
FILTER_KEYS = ("filterTo_gstype", "filterTo_gsnumbers")
# Entries a record reads at most (path0 to path9999).
MAX_PATHS = 10000


def handles(service, action):
    return service == SERVICE and action == "OfferFiles"


def _count(text):
    digits = text.strip()
    sign = -1 if digits.startswith("-") else 1
    digits = digits.lstrip("+-")
    n = 0
    for ch in digits:
        if not ch.isdigit():
            break
        n = n * 10 + int(ch)
    return sign * n


def entries(values):
    """The path keys of an offer, in order: (key, text) for every non-empty
    "path" + i below its "pathCount"."""
    count = min(_count(values.get("pathCount", "0")), MAX_PATHS)
    found = []
    for i in range(max(count, 0)):
        text = values.get("path%d" % i, "")
        if text:
            found.append(("path%d" % i, text))
    return found


def files_offered(c, sender, values):
    """The "FilesOffered" the sender's offer becomes."""
    paths = entries(values)
    single = len(paths) == 1 and escaped.text_to_map(paths[0][1]).get("type", "") != "dir"
    m = {"action": "FilesOffered", "ckey": c.key, "gsnumber": sender,
         "pathCount": values.get("pathCount", "0"), "singleFileToTransfer": "1" if single else "0",
         "serverAddress": values.get("serverAddress", ""), "downloadToken": values.get("downloadToken", "")}
    m.update(paths)
    for key in FILTER_KEYS + ("subChatFilter",):
        if values.get(key, ""):
            m[key] = values[key]
    return m


def deliver(appliance, session, c, sender, values):
    """Delivers to every addressee but the sender; the numbers delivered to."""
    message = files_offered(c, sender, values)
    to = [n for n in chat.addressees(c, values) if n != sender]
    for number in to:
        if number == c.own:
            conference._push(appliance, session, SERVICE, message)
        else:
            appliance.events.add("files_offered", to=number, values=message)
    return to


def handle(appliance, session, values, loggable):
    """The client's "OfferFiles"."""
    appliance.events.add("offer_files", values=values, loggable=loggable)
    if session is None:
        appliance.events.add("offer_files_no_session")
        return
    c = conference.conference_of(session)
    if values.get("ckey", "") != c.key:
        appliance.events.add("conference_wrong_key", service=SERVICE, action="OfferFiles",
                             ckey=values.get("ckey", ""))
        return
    deliver(appliance, session, c, c.own, values)


def offer_values(c, r):
    """A representative's offer as the keys an "OfferFiles" has."""
    paths = list(r.get("paths", []))
    values = {"ckey": c.key, "pathCount": str(len(paths)), "downloadToken": str(r.get("token", "")),
              "serverAddress": str(r.get("server_address", ""))}
    for i, path in enumerate(paths):
        kind = "dir" if path.get("type") == "dir" else "file"
        entry = {"name": str(path.get("name", "")), "type": kind}
        if kind == "file":
            entry["size"] = str(int(path.get("size", 0)))
        values["path%d" % i] = escaped.map_to_text(entry)
    for key in FILTER_KEYS + ("subChatFilter",):
        if key in r:
            values[key] = str(r[key])
    return values


def control(appliance, cmd, r):
    """file_offer; None for any other command."""
    if cmd != "file_offer":
        return None
    session = appliance.current()
    if session is None:
        raise ValueError("no session")
    c = conference.conference_of(session)
    sender = str(r.get("from_gsnumber", ""))
    if sender not in c.members:
        raise ValueError("no member %r" % sender)
    return {"to": deliver(appliance, session, c, sender, offer_values(c, r))}
