#!/usr/bin/env python3
"""Records real bash sessions on a pseudo-terminal for the emulator tests.

Each session runs `bash --norc --noprofile -i` on a 25 x 80 pty with
TERM=xterm and PS1='$ ', types the keys of its steps and writes
  <name>.out      every byte the shell side wrote, as it came;
  <name>.screens  for each checkpoint: "at N" (bytes of .out fed so far),
                  "cursor ROW COLUMN" and the 25 rows, each "|" + its text
                  with trailing blanks trimmed.
The rows are what a terminal shows at that point, written below by hand
from what was typed. Run it from anywhere; it writes beside itself.
"""
import os
import pty
import select
import struct
import sys
import tempfile
import time
import fcntl
import termios

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS, COLS = 25, 80
DIGITS = "0123456789" * 10


def spawn(home):
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        env = {
            "TERM": "xterm",
            "HOME": home,
            "PS1": "$ ",
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "INPUTRC": "/dev/null",
            "HISTFILE": "/dev/null",
            "LESS": "",
            "LESSHISTFILE": "-",
        }
        os.chdir(home)
        os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
    return pid, fd


def read_until_quiet(fd, out, want, quiet=0.4, limit=10.0):
    """Reads until `want` has appeared after the current end and nothing more
    arrives for `quiet` seconds (generation only: the tests never wait)."""
    start = len(out)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], quiet)
        if not ready:
            if want.encode() in bytes(out[start:]):
                return
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out.extend(chunk)
    if want.encode() not in bytes(out[start:]):
        sys.exit(f"capture: {want!r} never came; got {bytes(out[start:])!r}")


def rows(*texts):
    r = list(texts) + [""] * (ROWS - len(texts))
    assert len(r) == ROWS
    return r


def record(name, steps):
    with tempfile.TemporaryDirectory() as home:
        with open(os.path.join(home, "numbers.txt"), "w") as f:
            f.write("".join(f"line {i:02d}\n" for i in range(1, 41)))
        pid, fd = spawn(home)
        out = bytearray()
        read_until_quiet(fd, out, "$ ")
        checkpoints = []
        for keys, want, cursor, screen in steps:
            if keys:
                os.write(fd, keys.encode())
            read_until_quiet(fd, out, want)
            if screen is not None:
                checkpoints.append((len(out), cursor, screen))
        os.write(fd, b"exit\r")
        try:
            while os.read(fd, 4096):
                pass
        except OSError:
            pass
        os.waitpid(pid, 0)
    with open(os.path.join(HERE, name + ".out"), "wb") as f:
        f.write(bytes(out[: checkpoints[-1][0]]))
    with open(os.path.join(HERE, name + ".screens"), "w") as f:
        for at, (row, col), screen in checkpoints:
            f.write(f"at {at}\ncursor {row} {col}\n")
            for line in screen:
                f.write("|" + line + "\n")


LEFT, RIGHT = "\x1b[D", "\x1b[C"
BS = "\x7f"

record("bash_edit", [
    (None, "", (0, 2), rows("$")),
    ("echo helo" + LEFT + "l", "l", (0, 11), rows("$ echo hello")),
    ("\x05xx" + BS + BS + "\r", "$ ", (2, 2), rows("$ echo hello", "hello", "$")),
    # Ctrl-A, Ctrl-K: the typed line is killed in place.
    ("ls nothing\x01\x0b", "", (2, 2), rows("$ echo hello", "hello", "$")),
    ("echo bye\r", "$ ", (4, 2), rows("$ echo hello", "hello", "$ echo bye", "bye", "$")),
    ("\x0c", "$ ", (0, 2), rows("$")),
])

record("bash_wrap", [
    ("echo " + DIGITS, DIGITS[-5:], (1, 27), rows(("$ echo " + DIGITS)[:80], ("$ echo " + DIGITS)[80:])),
    (BS * 30, "", (0, 77), rows(("$ echo " + DIGITS)[:77])),
    (LEFT * 5, "", (0, 72), rows(("$ echo " + DIGITS)[:77])),
    (RIGHT * 5 + "\r", "$ ", (2, 2), rows(("$ echo " + DIGITS)[:77], DIGITS[:70], "$")),
    ("printf '%0100d\\n' 0\r", "$ ", (5, 2),
     rows(("$ echo " + DIGITS)[:77], DIGITS[:70], "$ printf '%0100d\\n' 0", "0" * 80, "0" * 20, "$")),
])

record("bash_less", [
    ("less numbers.txt\r", "numbers.txt", (24, 11),
     [f"line {i:02d}" for i in range(1, 25)] + ["numbers.txt"]),
    ("jj", "", (24, 1), [f"line {i:02d}" for i in range(3, 27)] + [":"]),
    ("q", "$ ", (1, 2), rows("$ less numbers.txt", "$")),
])
