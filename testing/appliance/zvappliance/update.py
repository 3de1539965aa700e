"""The update offer. A client that answers the version line with
"need update", its update token and its platform gets, when an offer is
set, the installer's file name, its size, the installer arguments,
"data follows" and the installer's bytes, and then the end of the stream:

  client:    "need update"
  client:    the stored update token (maybe empty)
  client:    the platform identifier
  appliance: file name
  appliance: size in decimal (of the bytes that follow, unless skewed)
  appliance: installer arguments separated by blanks (maybe empty)
  appliance: "data follows"
  appliance: the bytes, then the connection is closed

Installers are signed the way script_signtool checks them: the payload, a
detached CMS signature over it (DER), and a 16-byte trailer (the DER length
as 8 bytes big-endian, then "ZVCMSSIG"). The appliance makes its own
code-signing CA (the site's CODE_SIGN_CA_CERTS in tests) and a stranger CA
for signatures that must be refused, both with the openssl tool.
"""

import base64
import os
import shutil
import struct
import subprocess
import threading

TRAILER_MARKER = b"ZVCMSSIG"
SIGNERS = ("ca", "other", "expired", "none")


def _openssl(*args, stdin=None):
    openssl = shutil.which("openssl")
    if openssl is None:
        raise RuntimeError("the openssl tool is needed to sign installers")
    done = subprocess.run([openssl] + list(args), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], done.stderr.decode(errors="replace")))
    return done.stdout


def signed(payload, cert, key):
    """payload + detached DER signature + trailer."""
    sig = _openssl("cms", "-sign", "-binary", "-signer", cert, "-inkey", key, "-outform", "DER", "-md", "sha256",
                   stdin=payload)
    return payload + sig + struct.pack(">Q", len(sig)) + TRAILER_MARKER


class CodeSigning:
    """The code-signing CA, a stranger CA, and a signer of each; made on first use."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "codesign")
        self.lock = threading.Lock()
        self.ready = False

    def _make(self):
        d = self.dir
        os.makedirs(d, exist_ok=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        with open(os.path.join(d, "signer.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\n")
        for name in ("ca", "other"):
            _openssl("req", "-x509", *ec, "-keyout", "%s/%s-ca.key" % (d, name), "-out", "%s/%s-ca.pem" % (d, name),
                     "-days", "30", "-subj", "/CN=ZvTest %s code-signing CA" % name,
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        for name, ca, days in (("ca", "ca", "30"), ("other", "other", "30"), ("expired", "ca", None)):
            _openssl("req", *ec, "-keyout", "%s/%s-signer.key" % (d, name), "-out", "%s/%s-signer.csr" % (d, name),
                     "-subj", "/CN=ZvTest %s publisher" % name)
            if not days:
                # x509 -req cannot back-date; "ca" can.
                self._expired(name, ca)
                continue
            _openssl("x509", "-req", "-in", "%s/%s-signer.csr" % (d, name), "-CA", "%s/%s-ca.pem" % (d, ca),
                     "-CAkey", "%s/%s-ca.key" % (d, ca), "-CAcreateserial", "-out", "%s/%s-signer.pem" % (d, name),
                     "-extfile", "%s/signer.ext" % d, "-days", days)
        self.ready = True

    def _expired(self, name, ca):
        d = self.dir
        db = os.path.join(d, "cadb")
        os.makedirs(db, exist_ok=True)
        open(os.path.join(db, "index.txt"), "w").close()
        with open(os.path.join(db, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=test\n[test]\ndir=%s\ndatabase=$dir/index.txt\nserial=$dir/serial\n"
                    "new_certs_dir=$dir\ndefault_md=sha256\npolicy=any\nunique_subject=no\n"
                    "[any]\ncommonName=supplied\n[ext]\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n" % db)
        _openssl("ca", "-batch", "-config", "%s/ca.cnf" % d, "-cert", "%s/%s-ca.pem" % (d, ca), "-keyfile",
                 "%s/%s-ca.key" % (d, ca), "-in", "%s/%s-signer.csr" % (d, name), "-out",
                 "%s/%s-signer.pem" % (d, name), "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
                 "-extensions", "ext", "-notext")

    def ensure(self):
        with self.lock:
            if not self.ready:
                self._make()

    def ca_pem_path(self):
        self.ensure()
        return os.path.join(self.dir, "ca-ca.pem")

    def sign(self, payload, signer):
        if signer == "none":
            return payload
        self.ensure()
        return signed(payload, "%s/%s-signer.pem" % (self.dir, signer), "%s/%s-signer.key" % (self.dir, signer))


class UpdateOffer:
    """The installer offered to clients that ask; none until set."""

    def __init__(self, workdir, events):
        self.codesign = CodeSigning(workdir)
        self.events = events
        self.lock = threading.Lock()
        self.offer = None

    def set(self, request):
        """From the control command "offer_update"; returns what a test needs."""
        if request.get("clear"):
            with self.lock:
                self.offer = None
            return {}
        name = request.get("name", "setup.sh")
        if "content_b64" in request:
            payload = base64.b64decode(request["content_b64"])
        else:
            payload = request.get("content", "#!/bin/sh\nexit 0\n").encode("latin-1")
        signer = request.get("signer", "ca")
        if signer not in SIGNERS:
            raise ValueError("signer is one of %s" % ", ".join(SIGNERS))
        data = self.codesign.sign(payload, signer)
        announced = len(data) + int(request.get("size_delta", 0))
        if "size" in request:
            announced = request["size"]  # any text, for broken size lines
        offer = {"name": name, "size": str(announced), "args": request.get("args", ""), "data": data,
                 "marker": request.get("marker", "data follows")}
        with self.lock:
            self.offer = offer
        return {"codesign_ca": self.codesign.ca_pem_path(), "bytes": len(data), "announced": str(announced)}

    def serve(self, conn, session):
        """Sends the offer on a client's "need update"; False when none is set."""
        with self.lock:
            offer = self.offer
        if offer is None:
            return False
        head = "%s\n%s\n%s\n%s\n" % (offer["name"], offer["size"], offer["args"], offer["marker"])
        conn.write(head.encode("latin-1"))
        session.record("out", "update_offer", head.encode("latin-1"))
        conn.write(offer["data"])
        conn.close()
        self.events.add("update_sent", session=session.number, name=offer["name"], bytes=len(offer["data"]),
                        token=session.update_token, platform=session.platform)
        return True


__all__ = ["UpdateOffer", "CodeSigning", "signed", "TRAILER_MARKER"]
