#!/usr/bin/env python3
"""Writes the seeds of fuzz_passive_request: request maps as the appliance
sends them. The details archive is the client's own delimited record
archive, copied here from a run of the test (class 1127, key "SEED-KEY")."""

import base64
import os
import sys

# The record archive of a SpawnPinnedClientSupportSessionDetails with only
# the session key set.
ARCHIVE = "|Lwire::SpawnPinnedClientSupportSessionDetails|1127|supportSessionKey=SEED-KEY|\t"

_COMMON = {"\\": "\\\\", "\x00": "\\0", "\n": "\\n", "\x7f": "\\d"}


def escape(text, separator):
    return "".join(_COMMON.get(ch, "\\" + ch if ch == separator else ch) for ch in text)


def request(values):
    return ";".join(escape(k, "=") + "=" + escape(values[k], ";") for k in sorted(values))


def seeds(archive):
    out = {
        "connect_now": request({"action": "ConnectNow"}),
        "no_action": "",
        "other_action": request({"action": "Dance"}),
        "spawn_no_details": request({"action": "SpawnSession"}),
        "spawn_bad_base64": request({"action": "SpawnSession", "spawnSessionDetails": "6abcde"}),
    }
    if archive:
        out["spawn_archive"] = request({"action": "SpawnSession", "spawnSessionDetails": archive})
        out["spawn_base64"] = request({"action": "SpawnSession", "spawnSessionDetails": "6" + base64.b64encode(
            archive.encode("latin-1")).decode()})
    return out


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus",
                                                                "fuzz_passive_request")
    for name, body in seeds(ARCHIVE).items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(body.encode("latin-1"))
