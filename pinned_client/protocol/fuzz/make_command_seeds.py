#!/usr/bin/env python3
"""Writes the command seeds of fuzz_pinned_session: a login answer, then one
appliance command each. A frame is one byte giving the length of the two
varints that follow (type, payload length), the varints (seven bits a byte,
most significant first) and the payload."""

import os
import sys


def varint(value):
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append(value & 0x7F)
        value >>= 7
    groups.reverse()
    return bytes([g | 0x80 for g in groups[:-1]] + [groups[-1]])


def text(s):
    data = s.encode("latin-1")
    return varint(len(data)) + data


def frame(kind, payload=b""):
    head = varint(kind) + varint(len(payload))
    return bytes([len(head)]) + head + payload


SUCCESS = frame(17825895, text("NEWKEY") + text("TOKEN"))
SEEDS = {
    "cmd_stats_request": frame(17825900, text("sattr=cn\\;mpi\\;;")) + frame(17825899),
    "cmd_start_session": frame(17825898, text("K" * 40) + b"\x01" + text("")),
    "cmd_start_session_info": frame(17825898, text("KEY") + b"\x00" + text("not start information")),
    "cmd_wakeup": frame(17825902, text("00:11:22:33:44:55;aa\\;bb;") + text("pw")),
    "cmd_endpoint_job": frame(17825903, text("{\"job\":1}")),
    "cmd_refusals": frame(19923045, text("r1")) + frame(19923048, text("r2") + text("x"))
    + frame(20971621, text("r3")),
    "cmd_upgrade": frame(18874469, text("chooser")) + frame(17825903, text("job")),
}

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus",
                                                             "fuzz_pinned_session")
    for name, body in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(SUCCESS + body)
