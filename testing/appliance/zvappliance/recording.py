"""A shell recording as the appliance's log mailbox receives it.

Each payload the client writes to the log address is one record:

  'D' and 1 to 8192 bytes of shell output, unchanged
  'W' and the escaped map text of "columns" and "lines" (decimal)

Anything else (an empty payload, another first byte, a 'D' without output
or with more than 8192 bytes, a 'W' whose map lacks a decimal "columns" or
"lines") is a bad record. Every record becomes a "log_record" event
(mailbox, kind "D", "W" or "bad", length of the whole payload, loggable
flag; a 'W' adds its text, columns and lines), never with the output's
bytes: a recording holds whatever the shell printed, and the control
channel's lines stay short.

  log_mailbox {name?}          a mailbox that keeps a recording (its address
                               is answered)
  log_recording {name?, find?} the recording so far: its records (kind,
                               length, loggable), the output's length and
                               SHA-256 in hex, and with find whether that text
                               occurs in the output
"""

import hashlib
import threading

from . import escaped

MAX_OUTPUT = 8192


def parse_record(payload):
    """One record's fields, without the output's bytes."""
    fields = {"length": len(payload)}
    kind = chr(payload[0]) if payload else ""
    if kind == "D" and 1 <= len(payload) - 1 <= MAX_OUTPUT:
        fields["kind"] = "D"
        return fields
    if kind == "W":
        text = payload[1:].decode("latin-1")
        values = escaped.text_to_map(text)
        columns, lines = values.get("columns", ""), values.get("lines", "")
        if columns.isdigit() and lines.isdigit():
            fields.update(kind="W", text=text, columns=int(columns), lines=int(lines))
            return fields
    fields["kind"] = "bad"
    return fields


class Recording:
    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.records = []
        self.output = bytearray()

    def add(self, payload, loggable):
        fields = parse_record(payload)
        fields["loggable"] = loggable
        with self.lock:
            self.records.append(dict(fields))
            if fields["kind"] == "D":
                self.output += payload[1:]
        return fields

    def summary(self, find=None):
        with self.lock:
            answer = {"records": [{k: r[k] for k in ("kind", "length", "loggable")} for r in self.records],
                      "output_length": len(self.output),
                      "output_sha256": hashlib.sha256(bytes(self.output)).hexdigest()}
            if find is not None:
                answer["found"] = find.encode("latin-1") in self.output
        return answer


class LogRecorder:
    """Reads a log mailbox until stopped; each payload goes to the recording
    and the event log."""

    def __init__(self, appliance, mailbox):
        self.appliance = appliance
        self.mailbox = mailbox
        self.recording = Recording(mailbox.name)
        self.stopped = False
        threading.Thread(target=self._run, name="log-" + mailbox.name, daemon=True).start()

    def stop(self):
        self.stopped = True

    def _run(self):
        while not self.stopped:
            frame = self.mailbox.read(0.5)
            if frame is None:
                continue
            fields = self.recording.add(frame.payload, bool(frame.flags & 1))
            self.appliance.events.add("log_record", mailbox=self.mailbox.name, src=str(frame.src),
                                      to=str(frame.dst), **fields)


def _recordings(appliance):
    with appliance.lock:
        if not hasattr(appliance, "log_recorders"):
            appliance.log_recorders = {}
        return appliance.log_recorders


def control(appliance, cmd, r):
    if cmd == "log_mailbox":
        name = str(r.get("name", "log"))
        recorders = _recordings(appliance)
        with appliance.lock:
            if name in recorders:
                raise ValueError("a log mailbox named %s exists" % name)
            mailbox = appliance.router.create_mailbox(name, 0)
            recorder = LogRecorder(appliance, mailbox)
            recorders[name] = recorder
            appliance.recorders.append(recorder)
        return {"address": str(mailbox.address)}
    if cmd == "log_recording":
        name = str(r.get("name", "log"))
        recorder = _recordings(appliance).get(name)
        if recorder is None:
            raise ValueError("no log mailbox named %s" % name)
        find = r.get("find")
        return recorder.recording.summary(None if find is None else str(find))
    return None
