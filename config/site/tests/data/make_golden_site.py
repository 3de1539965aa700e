#!/usr/bin/env python3
"""Writes site files from docs/site-file.md with Python's standard library
only (AES-256-GCM and RSA PKCS #1 v1.5 are written out below), independently
of the program's code:

  golden.lic          a valid file signed with the test key
  golden-values.txt   the values it holds, one KEY=hex(value) a line
  noncanonical.lic    enciphered and signed correctly, but its text is not the
                      canonical map text of the values it holds (keys out of
                      order), so a reader must refuse it

Run from this folder: python3 make_golden_site.py
"""
import base64
import hashlib
import os

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "..", "..", "keys")

# ---- AES (FIPS 197), encryption only -----------------------------------


def _xtime(a):
    a <<= 1
    return (a ^ 0x11B) if a & 0x100 else a


def _gmul8(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = _xtime(a)
        b >>= 1
    return r


def _sbox():
    box = []
    for x in range(256):
        inv = next((y for y in range(1, 256) if _gmul8(x, y) == 1), 0) if x else 0
        s = inv
        for i in range(1, 5):
            s ^= ((inv << i) | (inv >> (8 - i))) & 0xFF
        box.append(s ^ 0x63)
    return box


SBOX = _sbox()


def _expand(key):
    nk, nr = len(key) // 4, len(key) // 4 + 6
    w = [list(key[4 * i:4 * i + 4]) for i in range(nk)]
    rcon = 1
    for i in range(nk, 4 * (nr + 1)):
        t = list(w[i - 1])
        if i % nk == 0:
            t = [SBOX[b] for b in t[1:] + t[:1]]
            t[0] ^= rcon
            rcon = _xtime(rcon)
        elif nk > 6 and i % nk == 4:
            t = [SBOX[b] for b in t]
        w.append([a ^ b for a, b in zip(w[i - nk], t)])
    return [sum(w[4 * r:4 * r + 4], []) for r in range(nr + 1)]


def aes_encrypt_block(round_keys, block):
    s = [b ^ k for b, k in zip(block, round_keys[0])]
    for rnd in range(1, len(round_keys)):
        s = [SBOX[b] for b in s]
        s = [s[(i + 4 * (i % 4)) % 16] for i in range(16)]  # shift rows (column-major state)
        if rnd != len(round_keys) - 1:
            out = []
            for c in range(4):
                a = s[4 * c:4 * c + 4]
                out += [
                    _gmul8(a[0], 2) ^ _gmul8(a[1], 3) ^ a[2] ^ a[3],
                    a[0] ^ _gmul8(a[1], 2) ^ _gmul8(a[2], 3) ^ a[3],
                    a[0] ^ a[1] ^ _gmul8(a[2], 2) ^ _gmul8(a[3], 3),
                    _gmul8(a[0], 3) ^ a[1] ^ a[2] ^ _gmul8(a[3], 2),
                ]
            s = out
        s = [b ^ k for b, k in zip(s, round_keys[rnd])]
    return bytes(s)


# ---- GCM (NIST SP 800-38D), 96-bit nonce --------------------------------


def _ghash_mul(x, y):
    z, v = 0, y
    for i in range(127, -1, -1):
        if (x >> i) & 1:
            z ^= v
        v = (v >> 1) ^ (0xE1 << 120) if v & 1 else v >> 1
    return z


def _ghash(h, aad, ct):
    def blocks(data):
        data += b"\0" * (-len(data) % 16)
        return [int.from_bytes(data[i:i + 16], "big") for i in range(0, len(data), 16)]

    x = 0
    lengths = (len(aad) * 8).to_bytes(8, "big") + (len(ct) * 8).to_bytes(8, "big")
    for b in blocks(aad) + blocks(ct) + [int.from_bytes(lengths, "big")]:
        x = _ghash_mul(x ^ b, h)
    return x


def aes_gcm_encrypt(key, nonce, plain, aad):
    rk = _expand(key)
    h = int.from_bytes(aes_encrypt_block(rk, b"\0" * 16), "big")
    j0 = nonce + b"\0\0\0\1"
    out = bytearray()
    for i in range(0, len(plain), 16):
        counter = nonce + (2 + i // 16).to_bytes(4, "big")
        stream = aes_encrypt_block(rk, counter)
        out += bytes(a ^ b for a, b in zip(plain[i:i + 16], stream))
    tag = _ghash(h, aad, bytes(out)) ^ int.from_bytes(aes_encrypt_block(rk, j0), "big")
    return bytes(out), tag.to_bytes(16, "big")


# ---- RSA PKCS #1 v1.5 signature with SHA-256 -----------------------------


def _der(data, pos):
    tag, length = data[pos], data[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    return tag, data[pos:pos + length], pos + length


def _sequence(body):
    items, pos = [], 0
    while pos < len(body):
        tag, value, pos = _der(body, pos)
        items.append((tag, value))
    return items


def rsa_key(pem_path):
    with open(pem_path) as f:
        der = base64.b64decode("".join(l for l in f.read().splitlines() if not l.startswith("-----")))
    _, outer, _ = _der(der, 0)
    items = _sequence(outer)
    # PKCS #8: version, algorithm, OCTET STRING holding the PKCS #1 key.
    _, rsa, _ = _der(items[2][1], 0)
    fields = [int.from_bytes(v, "big") for _, v in _sequence(rsa)]
    return fields[1], fields[3]  # modulus, private exponent


SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")


def rsa_sign(n, d, message):
    k = (n.bit_length() + 7) // 8
    t = SHA256_PREFIX + hashlib.sha256(message).digest()
    em = b"\0\1" + b"\xff" * (k - len(t) - 3) + b"\0" + t
    return pow(int.from_bytes(em, "big"), d, n).to_bytes(k, "big")


# ---- the site file ------------------------------------------------------


def escape(item, separator):
    out = bytearray()
    for b in item:
        if b in (0x5C,):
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
    return b";".join(escape(k, ord("=")) + b"=" + escape(v, ord(";")) for k, v in entries)


def site_file(text, cipher_key, nonce, n, d):
    size = len(nonce) + len(text) + 16
    header = size.to_bytes(4, "big")
    ct, tag = aes_gcm_encrypt(cipher_key, nonce, text, header)
    return header + nonce + ct + tag + rsa_sign(n, d, text)


def main():
    # FIPS 197, appendix C.3: the AES-256 example.
    rk = _expand(bytes(range(32)))
    assert aes_encrypt_block(rk, bytes.fromhex("00112233445566778899aabbccddeeff")).hex() == \
        "8ea2b7ca516745bfeafc49904b496089"

    with open(os.path.join(KEYS, "test-site-cipher.key")) as f:
        cipher_key = bytes.fromhex(f.read().strip())
    n, d = rsa_key(os.path.join(KEYS, "test-site-private.pem"))
    values = {
        b"COMPANY": b"Example; Co=op \\ ltd",
        b"HOSTS": b"a.example:443/b.example:443",
        b"PRODUCT": b"palvero",
        b"QA": b"1",
        b"CACERT": b"\x30\x82\x00;\\x\n\x7f",
        b"X-UNKNOWN": b"kept",
    }
    canonical = map_text(sorted(values.items()))
    with open(os.path.join(HERE, "golden.lic"), "wb") as f:
        f.write(site_file(canonical, cipher_key, bytes(range(12)), n, d))
    with open(os.path.join(HERE, "golden-values.txt"), "w") as f:
        f.write("# Made by make_golden_site.py: the values of golden.lic, KEY=hex(value).\n")
        for k, v in sorted(values.items()):
            f.write(k.decode() + "=" + v.hex() + "\n")
    reordered = map_text(sorted(values.items(), reverse=True))
    with open(os.path.join(HERE, "noncanonical.lic"), "wb") as f:
        f.write(site_file(reordered, cipher_key, bytes(range(12, 24)), n, d))


if __name__ == "__main__":
    main()
