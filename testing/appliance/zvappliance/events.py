"""What the appliance saw and did, in order, with bounded waits on it."""

import threading
import time


class EventLog:
    def __init__(self):
        self.cond = threading.Condition()
        self.events = []

    def add(self, _event, **fields):
        with self.cond:
            event = dict(fields)
            event["event"] = _event
            event["seq"] = len(self.events)
            self.events.append(event)
            self.cond.notify_all()
            return event

    def select(self, _event=None, since=0, **match):
        kind = _event
        with self.cond:
            return [e for e in self.events[since:] if _matches(e, kind, match)]

    def wait(self, _event, timeout, since=0, **match):
        """The first event of the kind (from index since) whose fields hold the
        given values; None when the time is up."""
        kind = _event
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events[since:]:
                    if _matches(e, kind, match):
                        return e
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.cond.wait(min(remaining, 0.5))

    def __len__(self):
        with self.cond:
            return len(self.events)


def _matches(event, kind, match):
    if kind is not None and event.get("event") != kind:
        return False
    for key, want in match.items():
        have = event.get(key)
        if isinstance(want, dict) and isinstance(have, dict):
            if any(have.get(k) != v for k, v in want.items()):
                return False
        elif have != want:
            return False
    return True
