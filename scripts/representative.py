"""A representative at work during the run command's session: through the
test appliance's control socket it opens a remote shell and runs `uname -a`
and `id`, asks for the system summary, lists a shared folder and downloads
one file, and runs a one-line canned script. It prints what it saw, a few
lines, and exits 1 when any of it failed.

    python3 scripts/representative.py CONTROL_SOCKET SHARED_FOLDER FILE_NAME DOWNLOAD_DIR
    python3 scripts/representative.py --session-summary CONTROL_SOCKET

The second form prints, once the session is over, the phases the appliance
saw and the heartbeats that kept the session up.

Every wait is on what the appliance reports, bounded.
"""

import hashlib
import json
import os
import pwd
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "appliance"))
from zvappliance import escaped  # noqa: E402

REP = "5"
WAIT_MS = 20000


class Control:
    def __init__(self, path):
        self.path = path

    def ask(self, cmd, **fields):
        fields["cmd"] = cmd
        s = socket.socket(socket.AF_UNIX)
        # Commands that wait hold the channel that long.
        s.settimeout(WAIT_MS / 1000.0 + 15)
        try:
            s.connect(self.path)
            s.sendall((json.dumps(fields) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        answer = json.loads(data) if data else {"ok": False, "error": "no answer"}
        if not answer.get("ok"):
            raise RuntimeError("%s: %s" % (cmd, answer.get("error", answer)))
        return answer

    def wait(self, event, match=None):
        answer = self.ask("wait", event=event, match=match or {}, timeout_ms=WAIT_MS)
        if not answer.get("match"):
            raise RuntimeError("no %s event within %d s" % (event, WAIT_MS // 1000))
        return answer["match"]

    def grant(self, service, values=None):
        request_id = "run-%s" % service
        self.ask("grant_request", service=service, from_gsnumber=REP, request_id=request_id, values=values or {})
        reply = self.wait("grant_reply", {"values": {"request_id": request_id}})["values"]
        if reply.get("granted") != "1":
            raise RuntimeError("%s refused: %s" % (service, reply.get("reason", "")))
        return escaped.text_to_map(reply.get("grant_info", ""))


# Terminal control sequences (CSI, OSC, two-byte escapes) and the other
# control bytes but the line end.
_TERMINAL = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-_]|[\x00-\x09\x0b-\x1f\x7f]")


def printable(text):
    """The client's text for a terminal: control bytes as \\xNN."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) for c in str(text))


def screen_lines(output):
    return [line.strip() for line in _TERMINAL.sub("", output.replace("\r\n", "\n")).split("\n")]


def local_output(argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout.strip()


def shell(ctl, report):
    # Every shell is recorded: the brain names a mailbox of the appliance's for it.
    log_box = ctl.ask("mailbox", name="shell-log", raw=True)["address"]
    ctl.ask("reply_rule", service="SupportDesk", action="RequestShellRecorderInfo", values={"recorderInfo": "run"})
    ctl.ask("reply_rule", service="SupportDesk", action="StartRemoteShellLog",
            values={"success": "1", "logAddress": log_box})
    opened = ctl.ask("shell_open", from_gsnumber=REP, wait_ms=WAIT_MS)
    if opened.get("result") != "0 success":
        raise RuntimeError("the shell's handshake ended with %r" % opened.get("result"))
    # The marker's text appears only once the shell has run the line.
    ctl.ask("shell_type", text="uname -a\rid\recho shell-done-$((6*7))\r")
    seen = ctl.ask("shell_read", until="shell-done-42", wait_ms=WAIT_MS)
    if not seen.get("found"):
        raise RuntimeError("no shell output within %d s" % (WAIT_MS // 1000))
    lines = screen_lines(seen["output"])
    ok = True
    for argv in (["uname", "-a"], ["id"]):
        expected = local_output(argv)
        found = expected in lines
        ok = ok and found
        report("shell: $ %s -> %s%s" % (" ".join(argv), expected, "" if found else "  [NOT SEEN in the shell]"))
    return ok


def system_summary(ctl, report):
    server = ctl.grant("system_info").get("server_address", "")
    ctl.ask("si_request", action="GetSubcategoryInfo", to=server,
            values={"catID": "csi_system_snapshot", "subcatID": "sys_summary"})
    reply = ctl.wait("si_reply", {"catID": "csi_system_snapshot", "subcatID": "sys_summary"})
    # Row 0 holds the labels, row 1 their values.
    grid = [escaped.split_list(row, ";") for row in escaped.split_list(reply["values"].get("tableData", ""), ";")]
    rows = dict(zip(grid[0], grid[1])) if len(grid) >= 2 else {}
    wanted = [name for name in ("Computer Name", "User Name", "Kernel Name", "Total RAM") if name in rows]
    shown = "; ".join("%s: %s" % (n, printable(rows[n])) for n in wanted)
    report("system summary: %d values; %s" % (len(rows), shown))
    return rows.get("Computer Name") == socket.gethostname() and \
        rows.get("User Name") == pwd.getpwuid(os.geteuid()).pw_name


def file_transfer(ctl, report, folder, name, download_dir):
    grant = ctl.grant("file_transfer", {"downloadPermitted": "1", "uploadPermitted": "0", "deletePermitted": "0",
                                        "sharePaths": folder + ";"})
    address, token = grant.get("fts_address", ""), grant.get("securityToken", "")
    listing = ctl.ask("ft_request", address=address, reply="lines",
                      request={"request": "get directory listing", "token": token, "path": folder})
    # After the header, one escaped map per entry.
    entries = {}
    for line in listing.get("lines", []):
        entry = escaped.text_to_map(line)
        if entry.get("name") not in (None, ".", ".."):
            entries[entry["name"]] = entry.get("size", "?")
    listed = name in entries
    shown = ", ".join("%s (%s bytes)" % (printable(n), printable(size)) for n, size in sorted(entries.items()))
    report("file transfer: listed %s: %s%s" % (folder, shown, "" if listed else "; %s NOT LISTED" % name))
    original = os.path.join(folder, name)
    ctl.ask("ft_get", address=address, token=token, filenames=[original], dest=download_dir)
    copy = os.path.join(download_dir, name)
    if not os.path.isfile(copy):
        report("file transfer: %s NOT DOWNLOADED" % name)
        return False

    def digest(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    same = (os.path.getsize(copy), digest(copy)) == (os.path.getsize(original), digest(original))
    report("file transfer: downloaded %s, %d bytes, SHA-256 %s... %s" %
           (name, os.path.getsize(copy), digest(copy)[:16], "as the original" if same else "NOT AS THE ORIGINAL"))
    return listed and same


def canned_script(ctl, report):
    command = "echo canned-$((6*7))"
    ctl.ask("canned_script", commands=command)
    seen = ctl.ask("shell_read", until="canned-42", wait_ms=WAIT_MS)
    done = ctl.wait("message", {"service": "CannedScripts", "values": {"action": "CannedScriptComplete"}})
    ran = bool(seen.get("found"))
    error = done["values"].get("error", "no report")
    report("canned script: %r %s, reported %s" % (command, "printed canned-42" if ran else "PRINTED NOTHING",
                                                  "complete" if error == "0" else "error %s" % error))
    return ran and error == "0"


def session_summary(ctl):
    def events(event):
        return ctl.ask("events", event=event)["events"]
    pings = [e for e in events("control_out") if e.get("payload") == "PING"]
    pongs = [e for e in events("control_in") if e.get("payload") == "PONG"]
    phases = [e["phase"] for e in events("phase")]
    print("test appliance: session phases %s; kept alive with %d PING(s) answered by %d PONG(s)"
          % (" > ".join(phases), len(pings), len(pongs)))
    return 0


def main():
    if sys.argv[1:2] == ["--session-summary"]:
        return session_summary(Control(sys.argv[2]))
    path, folder, name, download_dir = sys.argv[1:5]
    ctl = Control(path)

    def report(line):
        print("representative: " + line, flush=True)

    checks = [("shell", lambda: shell(ctl, report)),
              ("system summary", lambda: system_summary(ctl, report)),
              ("file transfer", lambda: file_transfer(ctl, report, folder, name, download_dir)),
              ("canned script", lambda: canned_script(ctl, report))]
    failed = []
    try:
        # The client is a member once it has published its capabilities.
        ctl.wait("capabilities")
        # As a console does, the member publishes where it asks from.
        ping = ctl.ask("si_address")["address"]
        ctl.ask("conference_member", op="add", gsnumber=REP, gstype="rep", values={"ping_address": ping})
    except (OSError, RuntimeError, ValueError) as e:
        report("no session to work in: %s" % e)
        return 1
    for what, check in checks:
        try:
            ok = check()
        except (OSError, RuntimeError, ValueError, KeyError, subprocess.CalledProcessError) as e:
            report("%s: FAILED -- %s" % (what, e))
            ok = False
        if not ok:
            failed.append(what)
    report("all seen as expected" if not failed else "FAILED: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
