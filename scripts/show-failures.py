#!/usr/bin/env python3
"""Prints, for each failed test of ctest JUnit reports, GoogleTest's failure
lines with a little context, so that the end of a long run's log says why a
test failed even when only that end is kept."""
import sys
import xml.etree.ElementTree as ET

CONTEXT_AFTER = 6
MAX_LINES = 60


def failure_lines(output):
    lines = output.splitlines()
    picked = set()
    for i, line in enumerate(lines):
        if ": Failure" in line or "ERROR: " in line or "WARNING: ThreadSanitizer" in line \
                or "runtime error:" in line or line.startswith("[  FAILED  ]"):
            picked.update(range(i, min(len(lines), i + 1 + CONTEXT_AFTER)))
    if not picked:  # no marker (a crash, a time-out): the end of the output
        picked = range(max(0, len(lines) - 20), len(lines))
    return [lines[j] for j in sorted(picked)[:MAX_LINES]]


def main():
    for report in sys.argv[1:]:
        try:
            root = ET.parse(report).getroot()
        except (OSError, ET.ParseError) as e:
            print(f"{report}: {e}")
            continue
        for case in root.iter("testcase"):
            if case.get("status") not in ("fail", "failed") and case.find("failure") is None:
                continue
            out = case.find("system-out")
            print(f"--- failed: {case.get('name')} ({report})")
            for line in failure_lines(out.text if out is not None and out.text else ""):
                print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
