"""canned.py: the canned-script requests pushed to a logged-in client's
feeder, as bytes written out by hand."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import FIXED, Appliance  # noqa: E402
from test_behaviour import GSKEY, login  # noqa: E402

KEY = GSKEY.encode()


class CannedRequests(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(*FIXED)
        self.addCleanup(self.app.close)
        self.peer = login(self, self.app)
        self.addCleanup(self.peer.close)

    def pushed(self):
        return self.peer.read_app_frame()[2]

    def test_script_with_every_key(self):
        self.app.ok("canned_script", commands="cat %RESOURCE_FILE%\r\n", shell_id="G-1", rep="5", token="T;1",
                    csfiles={"sh": "run.sh", "b": "a=b"}, allow_elevated="1", response_address="1:4096:2050")
        self.assertEqual(self.pushed(),
                         b"CannedScripts\naction=TellCustomerCannedScript;allow_elevated=1;"
                         b"commands=cat %RESOURCE_FILE%\r\\n;csfiles=b=a=b\\;sh=run.sh;downloadToken=T\\;1;"
                         b"gskey=" + KEY + b";repGSNumber=5;responseAddress=1:4096:2050;service=remote_shell;"
                         b"shellID=G-1")

    def test_defaults_and_abort(self):
        self.app.ok("canned_script", commands="ls", service="screen_sharing")
        self.assertEqual(self.pushed(),
                         b"CannedScripts\naction=TellCustomerCannedScript;allow_elevated=0;commands=ls;csfiles=;"
                         b"downloadToken=;gskey=" + KEY + b";repGSNumber=;responseAddress=;service=screen_sharing;"
                         b"shellID=")
        self.app.ok("canned_abort", shell_id="{G}")
        self.assertEqual(self.pushed(),
                         b"CannedScripts\naction=TellCustomerAbort;gskey=" + KEY + b";service=remote_shell;"
                         b"shellID={G}")


if __name__ == "__main__":
    unittest.main()
