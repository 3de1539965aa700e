#!/usr/bin/env python3
"""Lists the tests a ctest JUnit report shows as skipped and fails when a
skip's reason is not on the allow-list (scripts/test-skips-allowed.txt)."""
import re
import sys
import xml.etree.ElementTree as ET


def reason_of(output):
    # GoogleTest prints "file:line: Skipped" and then the reason, up to the
    # "[  SKIPPED ]" line.
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for rest in lines[i + 1:]:
                if rest.startswith("[  SKIPPED ]"):
                    break
                reason.append(rest)
            return "\n".join(reason).strip()
    return ""


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check-skips.py REPORT.xml ALLOW-LIST")
    report, allow_file = sys.argv[1], sys.argv[2]
    allowed = []
    with open(allow_file, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.strip() and not line.lstrip().startswith("#"):
                allowed.append(re.compile(line))
    bad = 0
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.get("status") != "notrun":
            continue
        out = case.find("system-out")
        reason = reason_of(out.text if out is not None and out.text else "")
        name = case.get("name")
        if reason and any(p.search(reason) for p in allowed):
            print(f"skipped (allowed): {name}: {reason}")
        else:
            print(f"skipped (NOT allowed): {name}: {reason or '<no reason given>'}")
            bad += 1
    if bad:
        print(f"{bad} test(s) skipped for a reason not on {allow_file}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
