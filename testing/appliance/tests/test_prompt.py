"""A representative's prompts (zvappliance/prompt.py): "ShowPrompt" and
"CancelShowPrompt" as the client's feeder gets them, against bytes written out
by hand, and responses recorded raw at the appliance's mailbox."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance  # noqa: E402
from test_behaviour import GSKEY, login  # noqa: E402

BRAIN = (1, 4096, 16)


class PromptService(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED)
        self.addCleanup(self.app.close)
        self.peer = login(self, self.app)
        self.addCleanup(self.peer.close)
        self.peer.frame(BRAIN, ("Director\naction=GatewaySessionClientIsReady;gskey=" + GSKEY).encode(), flags=1)
        self.assertIn(b"GotConferenceMembership", self.peer.read_app_frame()[2])
        self.app.ok("conference_member", op="add", gsnumber="5", gstype="rep", push=False)

    def test_a_prompt_with_its_elements(self):
        answer = self.app.ok("prompt_show", from_gsnumber="5", title="Reboot?", prompt_id="P1", mailbox="3:77:9",
                             elements=[{"text": "Yes", "response": "ok", "default": 5},
                                       {"text": "No; later", "alt": "Not now", "noDisable": True},
                                       {"text": "Plain"}])
        self.assertEqual(answer["responseAddress"], "3:77:9")
        self.assertEqual(
            self.peer.read_app_frame()[2],
            b"Prompt\naction=ShowPrompt;ckey=conf1;decisionLevel=normal;"
            b"element0=onclick=default=5\\\\\\;response=ok\\\\\\;responseAddress=3:77:9\\;text=Yes;"
            b"element1=alt=Not now\\;onclick=noDisable=1\\\\\\;responseAddress=3:77:9\\;text=No\\\\\\; later;"
            b"element2=text=Plain;elementCount=3;gskey=" + GSKEY.encode() +
            b";gsnumber=5;id=P1;priority=0;requestAction=;title=Reboot?")

    def test_cancel_with_and_without_an_id(self):
        self.app.ok("prompt_cancel", prompt_id="P1")
        self.assertEqual(self.peer.read_app_frame()[2],
                         b"Prompt\naction=CancelShowPrompt;ckey=conf1;gskey=" + GSKEY.encode() + b";id=P1")
        self.app.ok("prompt_cancel")
        self.assertEqual(self.peer.read_app_frame()[2],
                         b"Prompt\naction=CancelShowPrompt;ckey=conf1;gskey=" + GSKEY.encode())

    def test_responses_are_recorded_as_bytes(self):
        answer = self.app.ok("prompt_show", from_gsnumber="5", title="T", prompt_id="P2",
                             elements=[{"text": "Go", "response": "\x00raw;bytes"}])
        address = answer["responseAddress"]
        node, router, handler = (int(x) for x in address.split(":"))
        self.assertIn(b"responseAddress=" + address.encode(), self.peer.read_app_frame()[2])
        self.peer.frame((node, router, handler), b"\x00raw;bytes", flags=0)
        event = self.app.wait("mailbox_payload", mailbox="prompt_responses")["match"]
        self.assertEqual(event["hex"], "007261773b6279746573")
        self.assertEqual(event["length"], 10)
        # The same mailbox for every prompt.
        again = self.app.ok("prompt_show", from_gsnumber="5", title="T", prompt_id="P3", elements=[{"text": "x"}])
        self.assertEqual(again["responseAddress"], address)


if __name__ == "__main__":
    unittest.main()
