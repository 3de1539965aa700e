"""The appliance's "Chat" service (zvappliance/chat.py): the client's
"MessageToConference" delivered as "MessageFromConference" to the members it
addresses, and a representative's lines through the control channel, against
bytes written out by hand."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance  # noqa: E402
from test_behaviour import GSKEY, login  # noqa: E402

BRAIN = (1, 4096, 16)
STAMP = re.compile(rb";timestamp=[0-9]+")


class ChatService(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED)
        self.addCleanup(self.app.close)
        self.peer = login(self, self.app)
        self.addCleanup(self.peer.close)
        self.send("Director", "action=GatewaySessionClientIsReady;gskey=" + GSKEY)
        self.assertIn(b"GotConferenceMembership", self.next_payload())
        self.app.ok("conference_member", op="add", gsnumber="5", gstype="rep", push=False)
        self.app.ok("conference_member", op="add", gsnumber="6", gstype="rep", push=False)

    def send(self, service, text):
        self.peer.frame(BRAIN, ("%s\n%s" % (service, text)).encode(), flags=1)

    def next_payload(self):
        payload = self.peer.read_app_frame()[2]
        if payload.startswith(b"Chat\n"):
            self.assertRegex(payload, STAMP)
        return STAMP.sub(b";timestamp=T", payload)

    def test_the_clients_line_reaches_the_representatives(self):
        # The line, a typing notice and a nudge, as the client sends them.
        self.send("Chat", "action=MessageToConference;body=hello there;ckey=conf1;gskey=" + GSKEY +
                  ";returnToSender=0")
        first = self.app.wait("chat_delivered", to="5")
        self.assertTrue(first["ok"])
        self.assertTrue(self.app.wait("chat_delivered", to="6")["ok"])
        values = first["match"]["values"]
        self.assertEqual(values["body"], "hello there")
        self.assertEqual(values["from_gsnumber"], "1")
        self.assertEqual(values["from_publicName"], "Customer")
        self.assertNotIn("gskey", values)
        self.assertNotIn("returnToSender", values)
        # Only to the client's own type: nobody but the sender, who is left out.
        self.send("Chat", "action=MessageToConference;body=%name sent a [nudge].;ckey=conf1;filterTo_gstype=sdcust;"
                  "gskey=" + GSKEY + ";renderAsStatus=1;returnToSender=0;statusType=2")
        # Returned to the sender when asked.
        self.send("Chat", "action=MessageToConference;ckey=conf1;filterTo_gsnumbers=1;gskey=" + GSKEY +
                  ";isTyping=5;returnToSender=1")
        self.assertEqual(self.next_payload(),
                         b"Chat\naction=MessageFromConference;ckey=conf1;filterTo_gsnumbers=1;from_gsnumber=1;"
                         b"from_privateName=Customer;from_publicName=Customer;isTyping=5;returnToSender=1;"
                         b"timestamp=T")

    def test_a_representatives_line_and_notice_reach_the_client(self):
        self.app.ok("chat_send", from_gsnumber="5", body="hi www.x.y")
        self.assertEqual(self.next_payload(),
                         b"Chat\naction=MessageFromConference;body=hi www.x.y;ckey=conf1;from_gsnumber=5;"
                         b"from_privateName=Rep 5;from_publicName=Rep 5;timestamp=T")
        answer = self.app.ok("chat_send", from_gsnumber="5", isTyping="5", filterTo_gsnumbers="1")
        self.assertEqual(answer["to"], ["1"])
        self.assertEqual(self.next_payload(),
                         b"Chat\naction=MessageFromConference;ckey=conf1;filterTo_gsnumbers=1;from_gsnumber=5;"
                         b"from_privateName=Rep 5;from_publicName=Rep 5;isTyping=5;timestamp=T")
        # Addressed to representatives only: recorded, not sent to the client.
        self.assertEqual(self.app.ok("chat_send", from_gsnumber="5", body="x", filterTo_gstype="rep")["to"], ["6"])
        self.assertFalse(self.app.call("chat_send", from_gsnumber="99", body="x").get("ok"))


if __name__ == "__main__":
    unittest.main()
