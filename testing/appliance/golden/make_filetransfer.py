"""Writes filetransfer.txt: the file-transfer engine's stream texts as the
requester and the engine write them, built here by hand from the protocol's
definitions (escaped map text in key byte order; listing lines in one raw
deflate stream). Run: python3 make_filetransfer.py > filetransfer.txt"""

import zlib

TOKEN = "du:00000000000000004242"
UPLOAD = "u:18446744073709551615"


def esc(text, separator):
    out = ""
    for ch in text:
        out += {"\\": "\\\\", "\x00": "\\0", "\n": "\\n", "\x7f": "\\d"}.get(ch, "\\" + ch if ch == separator else ch)
    return out


def mapping(pairs):
    return ";".join(esc(k, "=") + "=" + esc(v, ";") for k, v in sorted(pairs.items(), key=lambda kv: kv[0].encode()))


def show(data):
    return data.encode("latin-1").decode("latin-1").encode("unicode_escape").decode("ascii")


records = [
    ("request.listing", mapping({"request": "get directory listing", "token": TOKEN, "path": "/srv/share/"})),
    ("request.mkdir", mapping({"request": "mkdir", "token": UPLOAD, "path": "/srv/share/new"})),
    ("request.rename", mapping({"request": "rename", "token": UPLOAD, "path": "/x/y/", "newName": "z"})),
    ("request.get_files.preserve", mapping({"request": "get files", "filenames": esc("/r1", ";") + ";" + esc("/r2", ";") + ";",
                                            "token": "d:1", "info": mapping({"k": "v"}), "preserveFileInfo": "1"})),
    ("request.get_files.plain", mapping({"request": "get files", "filenames": "/r;", "token": "d:1", "info": "",
                                         "preserveFileInfo": "0"})),
    ("request.put_files", mapping({"request": "put files", "saveToPath": "/r", "token": "u:1", "info": ""})),
    ("request.delete_files.none", mapping({"request": "delete files", "paths": "", "token": "l:1", "info": ""})),
    ("request.delete_files.xy", mapping({"request": "delete files", "paths": "/x;/y;", "token": "l:1", "info": ""})),
    ("request.anonymous", mapping({"request": "get anonymous file", "token": "4242", "info": ""})),
    ("request.listing.p", mapping({"request": "get directory listing", "token": "d:1", "path": "/p"})),
    ("listing.header", "begin\n3\nunix\n"),
    ("listing.dot", mapping({"type": "2", "name": ".", "fullPath": "/srv/share/", "isNavigable": "1",
                             "size": "4096", "date": "1798675200", "perms": "drwxr-xr-x", "user": "alice",
                             "group": "users"})),
    ("listing.entry", mapping({"type": "1", "name": "a;b=c.txt", "fullPath": "/srv/share/a;b=c.txt", "size": "5",
                               "date": "1798675200", "perms": "-rw-r--r--", "user": "alice", "group": "users"})),
    ("listing.link", mapping({"type": "2", "name": "in -> sub", "fullPath": "/srv/share/in/", "isNavigable": "1",
                              "isLink": "1", "size": "3", "date": "1798675200", "perms": "lrwxrwxrwx",
                              "user": "alice", "group": "users"})),
    ("listing.top", mapping({"type": "2", "name": ".", "isNavigable": "1"})),
    ("reply.mkdir.success", "success"),
    ("reply.mkdir.exists", "failed|File exists"),
    ("reply.denied", "failed|permission denied by administrator"),
    ("reply.rename.success", "success|/x/z"),
    # The transfer exchange: the sender's opening lines 2 to 4, the
    # receiver's lines 5 to 7, an offer and the answer that resumes it.
    ("xfer.opening.sender", "2\n8810\n" + esc("/src/a", ";") + ";" + esc("/src/b;c", ";") + ";\n"),
    ("xfer.opening.receiver", "unix\n/dst\ndir\n"),
    ("xfer.want_file", mapping({"cmd": "want file?", "dest_filename": "/dst/a", "src_filename": "/src/a",
                                "src_filesize": "8705", "src_filedate": "1798675200", "enable_resume": "1",
                                "resume_tag": "$!^NS_RESUME^!$|size:8705|mtime:1798675200",
                                "preserveFileInfo": "0"})),
    ("xfer.do_want_file.resume", mapping({"cmd": "do want file", "use_content_relay": "0", "quav_to": "513"})),
    ("xfer.trailer", ("$!^NS_RESUME^!$|size:8705|mtime:1798675200" + " " * 256)[:256]),
    # The content relay: a receiver's permit request ("FTRelay", a line end,
    # the escaped map), the relay's answers, and the chunks on the relay's
    # stream: "0" with a 4-byte big-endian length and the bytes, "1" or "2"
    # with one map line.
    ("relay.permit_request", "FTRelay\n" + mapping({"action": "CreateRelayPermit", "responseAddress": "1:8192:2051",
                                                    "correlationId": "rep-0123456789abcdef0123456789abcdef/a;b.bin",
                                                    "destinationAddress": "1:8192:2050",
                                                    "remoteFileSize": "8705"})),
    ("relay.permit_granted", "FTRelay\n" + mapping({"success": "1", "sendAddress": "1:4096:2049",
                                                    "token": "00000000000000004242"})),
    ("relay.permit_refused", "FTRelay\n" + mapping({"success": "0", "failureMessage": "No relay today"})),
    ("relay.chunk_header", "0" + (16379).to_bytes(4, "big").decode("latin-1")),
    ("relay.chunks", "0" + (5).to_bytes(4, "big").decode("latin-1") + "hello" + "0" +
     (1).to_bytes(4, "big").decode("latin-1") + "!" + "1" + mapping({"is_tag": "t;1"}) + "\n"),
    ("relay.failure", "2" + mapping({"failureMessage": "disk full", "is_tag": "t2"}) + "\n"),
    # A deletion answer: the number of entries and their bytes, one line per
    # entry (a deleted file; a path outside the token), the closing line.
    ("delete.answer", "2\n4\n" + mapping({"status": "deleted", "path": "/srv/share/d/f", "fileSize": "4"}) + "\n" +
     mapping({"status": "deleted", "path": "/srv/outside", "fileSize": "0",
              "failureReason": "permission denied by administrator"}) + "\n" + mapping({"status": "finished"}) + "\n"),
]
named = dict(records)
listing = "begin\n3\nunix\n" + "".join(named[k] + "\n" for k in ("listing.dot", "listing.entry", "listing.link"))
deflater = zlib.compressobj(6, zlib.DEFLATED, -15, 9)
raw = deflater.compress(listing.encode("latin-1")) + deflater.flush(zlib.Z_SYNC_FLUSH)

print("# The file-transfer engine's stream texts (make_filetransfer.py writes this file).")
print("# NAME TEXT: TEXT in Python escapes; reply payloads are separated by |.")
print("# listing.deflate: the header and the three entry lines as one raw deflate stream, hex.")
for name, text in records:
    # Trailing spaces as escapes, so that no line ends in blanks.
    shown = show(text)
    stripped = shown.rstrip(" ")
    print("%s %s" % (name, stripped + "\\x20" * (len(shown) - len(stripped))))
print("listing.deflate %s" % raw.hex())
