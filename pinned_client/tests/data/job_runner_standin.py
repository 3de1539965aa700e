#!/usr/bin/python3
"""Stand-in for the installation's job_runner in the endpoint-job tests.

Reads the configuration named by its argument, writes its log
("runner-output-file") and the script output, then its PID file (last, so a
test that sees the PID file finds the rest in place), and then exits with the
job's "exit" code or, for "action": "wait", waits for a signal.
"""
import json
import os
import signal
import sys


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    job = config["job"]
    with open(config["runner-output-file"], "w", encoding="utf-8") as f:
        for line in job.get("log", []):
            f.write(line + "\n")
    with open(config["script-output-file"], "w", encoding="utf-8") as f:
        f.write(job.get("output", ""))
    pid_file = config["pid-file"]
    with open(pid_file + ".part", "w", encoding="utf-8") as f:
        f.write(str(os.getpid()))
    os.rename(pid_file + ".part", pid_file)
    if job.get("action") == "wait":
        while True:
            signal.pause()
    return int(job.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
