#!/usr/bin/env python3
"""Independent zlib side of the thin codec tests.

generate: writes zlib_segments.txt, the successive sync-flushed segments of
          one compression stream at zlib's defaults, with their plain texts.
decode:   reads hex segments (one a line) from a file and prints the plain
          text of each (hex), decoded by one continuing inflate stream.
"""
import sys
import zlib


def plain_texts():
    texts = [b"hello thin world " * 8,
             bytes(range(256)),
             b"hello thin world " * 12 + b"and a little more",
             b"\x00" * 1000]
    # A deterministic block that does not compress well.
    x = 12345
    block = bytearray()
    for _ in range(3000):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        block.append((x >> 16) & 0xFF)
    texts.append(bytes(block))
    return texts


def generate(path):
    c = zlib.compressobj()
    with open(path, "w") as out:
        out.write("# plain and segment lines, in stream order; written by zlib_oracle.py generate\n")
        for text in plain_texts():
            seg = c.compress(text) + c.flush(zlib.Z_SYNC_FLUSH)
            out.write("plain " + text.hex() + "\n")
            out.write("segment " + seg.hex() + "\n")


def decode(path):
    d = zlib.decompressobj()
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            print(d.decompress(bytes.fromhex(line)).hex())


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2])
    else:
        decode(sys.argv[2])
