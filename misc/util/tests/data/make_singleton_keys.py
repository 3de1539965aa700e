#!/usr/bin/env python3
"""Writes singleton_keys.inc: single-instance semaphore keys computed with
Python's hashlib, independently of the C++ code: the first 8 hex digits of
the name's MD5, less 0x7fffffff (modulo 2^32), and for a per-user key that
value XOR the user id.

Run from this folder: python3 make_singleton_keys.py > singleton_keys.inc
"""
import hashlib

NAMES = ["zv-key-check", "", "zvclient", "caf\u00e9-\u00fcber", "a" * 300]
UIDS = [0, 1000, 65534, 4294967294]


def key(name, uid):
    k = (int(hashlib.md5(name).hexdigest()[:8], 16) - 0x7FFFFFFF) % 2**32
    return k if uid is None else k ^ uid


def c_string(data):
    return '"' + "".join(f"\\x{b:02x}" for b in data) + '"'


print("// Made by make_singleton_keys.py; do not edit.")
print("// {name, uid (-1: global), key}")
for n in NAMES:
    data = n.encode("utf-8")
    print(f"{{{c_string(data)}, -1, {key(data, None)}u}},")
    for u in UIDS:
        print(f"{{{c_string(data)}, {u}LL, {key(data, u)}u}},")
