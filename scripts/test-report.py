#!/usr/bin/python3
"""What a test run skipped, and whether that was allowed.

A CTest run records two layers: CTest's own JUnit file (a whole program that
skipped, e.g. with exit code 77, or a discovered GoogleTest test that printed
"[  SKIPPED ]") and GoogleTest's XML files (a test skipped inside a program
that CTest runs as a whole and reports as passed). This reads both, prints
every skip with its reason, and ends with one summary line.

Skips that may happen are listed in tests/allowed-skips.txt: one line per
skip, a name pattern (fnmatch) and the reason. With --strict (what CI uses)
any other skip fails the run.

    test-report.py --ctest-junit FILE --gtest-dir DIR --allowed FILE [--strict]
"""

import argparse
import fnmatch
import glob
import os
import sys
import xml.etree.ElementTree as ElementTree


def read_allowed(path):
    allowed = []
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            pattern, _, reason = line.partition(" ")
            allowed.append((pattern, reason.strip()))
    return allowed


def skip_reason(text):
    """The message GoogleTest printed for a skip, or the program's own words."""
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    for index, line in enumerate(lines):
        if line.endswith("Skipped") and index + 1 < len(lines):
            return lines[index + 1]
    return lines[-1] if lines else "(no reason given)"


def ctest_skips(path):
    """(name, reason) of every test CTest did not count as run."""
    if not os.path.exists(path):
        return []
    skips = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if case.get("status") in ("notrun", "disabled") or skipped is not None:
            output = case.findtext("system-out") or ""
            reason = skipped.get("message") if skipped is not None and skipped.get("message") else ""
            if not reason or reason in ("SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE=77"):
                reason = skip_reason(output)
            skips.append((case.get("name"), reason))
    return skips


def gtest_skips(directory):
    """(program: Suite.Test, reason) of every GoogleTest test that skipped."""
    skips = []
    for path in sorted(glob.glob(os.path.join(directory, "*.xml"))):
        program = os.path.basename(path)[: -len(".xml")]
        # gtest picks <program>_N.xml when the file is there already.
        base, _, number = program.rpartition("_")
        if base and number.isdigit():
            program = base
        try:
            root = ElementTree.parse(path).getroot()
        except ElementTree.ParseError:
            continue  # a program that ended before writing it all
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if case.get("result") == "skipped" or skipped is not None:
                message = skipped.get("message", "") if skipped is not None else ""
                reason = message.splitlines()[-1].strip() if message.strip() else "(no reason given)"
                skips.append((f"{program}: {case.get('classname')}.{case.get('name')}", reason))
    return skips


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest-junit", required=True)
    parser.add_argument("--gtest-dir", required=True)
    parser.add_argument("--allowed", required=True)
    parser.add_argument("--strict", action="store_true")
    args = parser.parse_args()

    allowed = read_allowed(args.allowed)
    seen = set()
    skips = []
    for name, reason in ctest_skips(args.ctest_junit) + gtest_skips(args.gtest_dir):
        # A discovered test shows up in both layers; one line is enough.
        key = name.split(": ", 1)[-1]
        if key in seen:
            continue
        seen.add(key)
        rule = next((r for p, r in allowed if fnmatch.fnmatchcase(name, p) or fnmatch.fnmatchcase(key, p)), None)
        skips.append((name, reason, rule))

    unexpected = [s for s in skips if s[2] is None]
    for name, reason, rule in skips:
        mark = "allowed" if rule is not None else "UNEXPECTED"
        print(f"skip ({mark}): {name}: {reason}" + (f" [allowed: {rule}]" if rule else ""))
    reasons = sorted({rule for _, _, rule in skips if rule is not None})
    print(f"skips: {len(skips)} in all, {len(skips) - len(unexpected)} allowed"
          + (f" ({'; '.join(reasons)})" if reasons else "")
          + f", {len(unexpected)} unexpected")
    if unexpected and args.strict:
        print("test-report: tests skipped that must run here (see the UNEXPECTED lines above)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
