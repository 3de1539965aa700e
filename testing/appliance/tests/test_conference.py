"""The Director's conference of a customer session (zvappliance/conference.py):
the join after "GatewaySessionClientIsReady", the answers to the client's
conference messages and the control commands, against bytes written out
by hand."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance  # noqa: E402
from test_behaviour import GSKEY, login  # noqa: E402

BRAIN = (1, 4096, 16)


class DirectorConference(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED)
        self.addCleanup(self.app.close)
        self.peer = login(self, self.app)
        self.addCleanup(self.peer.close)

    def send(self, service, text, loggable=True):
        self.peer.frame(BRAIN, ("%s\n%s" % (service, text)).encode(), flags=1 if loggable else 0)

    def next_payload(self):
        return self.peer.read_app_frame()[2]

    def ready(self):
        self.send("Director", "action=GatewaySessionClientIsReady;gskey=" + GSKEY)
        return self.next_payload()

    def test_join_after_ready(self):
        join = self.ready()
        self.assertEqual(join, ("Director\naction=GotConferenceMembership;ckey=conf1;conferenceType=support_desk:sdcust;"
                                "conferenceValues=lsid=L1;gskey=" + GSKEY + ";gstype=sdcust;localeCode=en-us;"
                                "localeName=English;owner=;passThruData=initial=1;privateConferenceMemberValues=;"
                                "private_name=Customer;publicConferenceMemberValues=;public_name=Customer;"
                                "userID=0").encode())
        # Asked again, the same.
        self.app.ok("conference_join")
        self.assertEqual(self.next_payload(), join)

    def test_answers_to_the_client(self):
        self.ready()
        self.send("Director", "action=GetConferenceMembers;ckey=conf1;gskey=" + GSKEY)
        self.assertEqual(self.next_payload(),
                         b"Director\naction=ConferenceMembersAdded;ckey=conf1;member0=gsnumber=1\\;gsstate=connected"
                         b"\\;gstype=sdcust\\;private_name=Customer\\;public_name=Customer;memberCount=1;"
                         b"requestAction=Director.GetConferenceMembers")
        self.send("Director", "action=SetConferenceMemberValues;ckey=conf1;clearExistingPrivate=0;gskey=" + GSKEY +
                  ";public=ping_address=0:0:0")
        self.assertEqual(self.next_payload(),
                         ("Director\naction=GotConferenceMemberValues;ckey=conf1;gskey=" + GSKEY +
                          ";public=ping_address=0:0:0").encode())
        self.send("SupportDesk", "action=SetCapabilities;capflags=cap_nudge=0\\;is_pushed=0;ckey=conf1;gskey=" + GSKEY)
        self.assertEqual(self.next_payload(),
                         b"Director\naction=GotPublicConferenceMemberValues;ckey=conf1;their_gsnumber=1;"
                         b"values=cap_nudge=0\\;is_pushed=0")
        status = self.app.ok("conference_status")
        self.assertEqual(status["members"]["1"]["values"],
                         {"ping_address": "0:0:0", "cap_nudge": "0", "is_pushed": "0"})
        # Another conference's message gets no answer.
        self.send("Director", "action=GetConferenceMembers;ckey=other;gskey=" + GSKEY)
        self.assertTrue(self.app.wait("conference_wrong_key")["ok"])

    def test_member_commands(self):
        self.ready()
        cases = [
            ({"op": "add", "gsnumber": "5", "values": {"a": "1"}},
             b"Director\naction=ConferenceMembersAdded;ckey=conf1;member0=gsnumber=5\\;gsstate=connected\\;"
             b"gstype=rep\\;private_name=Rep 5\\;public_name=Rep 5\\;values=a=1;memberCount=1"),
            ({"op": "state", "gsnumber": "5", "state": "disconnected"},
             b"Director\naction=ConferenceMembersStateChanged;ckey=conf1;member0=gsnumber=5\\;"
             b"gsstate=disconnected;memberCount=1"),
            ({"op": "values", "gsnumber": "5", "values": {"b": "2"}},
             b"Director\naction=GotPublicConferenceMemberValues;ckey=conf1;their_gsnumber=5;values=b=2"),
            ({"op": "remove", "gsnumber": "5"},
             b"Director\naction=ConferenceMembersRemoved;ckey=conf1;member0=5;memberCount=1"),
        ]
        for fields, payload in cases:
            with self.subTest(op=fields["op"]):
                self.app.ok("conference_member", **fields)
                self.assertEqual(self.next_payload(), payload)
        self.app.ok("conference_values", values={"authenticated_customer": "1"})
        self.assertEqual(self.next_payload(), ("Director\naction=GotConferenceValues;ckey=conf1;gskey=" + GSKEY +
                                               ";private=authenticated_customer=1").encode())

    def test_join_left_to_the_control_channel(self):
        self.app.ok("set", conference_join=False)
        self.send("Director", "action=GatewaySessionClientIsReady;gskey=" + GSKEY)
        self.assertTrue(self.app.wait("phase", phase="ready")["ok"])
        # Members added unannounced are in the member list of the later join.
        self.assertEqual(self.app.ok("conference_member", op="add", gsnumber="7", push=False)["members"], 2)
        self.app.ok("conference_join")
        self.assertIn(b"action=GotConferenceMembership", self.next_payload())
        self.send("Director", "action=GetConferenceMembers;ckey=conf1;gskey=" + GSKEY)
        self.assertIn(b";memberCount=2;", self.next_payload())

    def test_grant_request_and_its_quiet_reply(self):
        self.ready()
        answer = self.app.ok("grant_request", service="remote_shell", from_gsnumber="5")
        _, fields, payload = self.peer.read_app_frame()
        # From the representatives' mailbox, not the brain.
        self.assertTrue(answer["from"].startswith("1:4096:"))
        self.assertNotEqual(answer["from"], "1:4096:16")
        self.assertEqual(payload, ("SupportDesk\naction=AllowServiceAccess;ckey=conf1;from_gsnumber=5;gskey=" +
                                   GSKEY + ";request_id=1;service=remote_shell").encode())
        self.send("SupportDesk", "action=ServiceAccessReply;ckey=conf1;granted=1;grant_info=t\\=x;gskey=" + GSKEY +
                  ";service=remote_shell;to_gsnumber=5", loggable=False)
        found = self.app.wait("grant_reply")
        self.assertTrue(found["ok"], found)
        self.assertFalse(found["match"]["loggable"])
        self.assertEqual(found["match"]["values"]["to_gsnumber"], "5")
        # Further values join the request; they never replace its own keys.
        self.app.ok("grant_request", service="file_transfer", from_gsnumber="5",
                    values={"downloadPermitted": "1", "sharePaths": "/a;", "service": "x"})
        _, fields, payload = self.peer.read_app_frame()
        self.assertEqual(payload, ("SupportDesk\naction=AllowServiceAccess;ckey=conf1;downloadPermitted=1;"
                                   "from_gsnumber=5;gskey=" + GSKEY + ";request_id=1;service=file_transfer;"
                                   "sharePaths=/a\\;").encode())


if __name__ == "__main__":
    unittest.main()
