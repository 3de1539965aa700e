#!/usr/bin/env python3
"""Writes auth_vectors.txt: a message authenticator and a whole token made
from a fixed key and body, computed here with Python's own hmac and base64
from the token layout (an escaped map {"mac", "msg", "tag"} around the
escaped map {"body"}), independently of the program's code."""
import base64
import hashlib
import hmac
import os


def escape(item, separator):
    out = bytearray()
    for b in item:
        if b == 0x5C:
            out += b"\\\\"
        elif b == 0:
            out += b"\\0"
        elif b == 0x0A:
            out += b"\\n"
        elif b == 0x7F:
            out += b"\\d"
        elif b == separator:
            out += b"\\" + bytes([b])
        else:
            out.append(b)
    return bytes(out)


def map_text(entries):
    return b";".join(escape(k, ord("=")) + b"=" + escape(v, ord(";")) for k, v in sorted(entries.items()))


def authenticator(message, key):
    return base64.b64encode(hmac.new(key, message, hashlib.sha256).digest())


key = bytes(range(64))  # a key of the hash's block size, as the program makes them
body = b"user=alice; role=rep\\x\n\x00\x7f end"
tag = b"client"
msg = map_text({b"body": body})
token = map_text({b"msg": msg, b"tag": tag, b"mac": authenticator(msg, key)})

lines = [
    "# Made by make_auth_vectors.py; values in hex unless named otherwise.",
    "key=" + key.hex(),
    "body=" + body.hex(),
    "tag=" + tag.decode(),
    "msg=" + msg.hex(),
    "mac_base64=" + authenticator(msg, key).decode(),
    "token=" + token.hex(),
]
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "auth_vectors.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
