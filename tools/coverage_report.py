#!/usr/bin/env python3
"""Reads gcovr's JSON report of a test run and prints, for people:
  (a) line coverage per module (each folder under src/), and
  (b) every line of src/ that holds `co_await` and that no test executed, and those of which
      the compiler recorded nothing at all: g++ 12 gives most lines of a coroutine's body no
      coverage data, so for them the report can say neither.
Usage: coverage_report.py GCOVR_JSON"""
import json
import os
import sys
from collections import defaultdict


def main(path):
    with open(path, encoding="utf-8") as f:
        report = json.load(f)
    covered = defaultdict(int)
    total = defaultdict(int)
    unrun = []
    recorded = defaultdict(set)  # file -> line numbers with coverage data
    for entry in report["files"]:
        name = entry["file"]
        if not name.startswith("src/"):
            continue
        module = name.split("/")[1]
        try:
            with open(name, encoding="utf-8") as src:
                text = src.read().split("\n")
        except OSError:
            text = []
        for line in entry["lines"]:
            if line.get("gcovr/noncode"):
                continue
            number, count = line["line_number"], line["count"]
            recorded[name].add(number)
            total[module] += 1
            if count > 0:
                covered[module] += 1
            source = text[number - 1] if 0 < number <= len(text) else ""
            if count == 0 and "co_await" in source and not source.strip().startswith("//"):
                unrun.append(f"{name}:{number}: {source.strip()}")
    print("line coverage per module")
    for module in sorted(total):
        share = 100.0 * covered[module] / total[module] if total[module] else 0.0
        print(f"  {module:10} {share:5.1f}%  ({covered[module]}/{total[module]} lines)")
    all_covered, all_total = sum(covered.values()), sum(total.values())
    print(f"  {'all':10} {100.0 * all_covered / max(all_total, 1):5.1f}%  ({all_covered}/{all_total} lines)")
    print()
    print(f"co_await lines in src/ that no test executed: {len(unrun)}")
    for line in sorted(unrun):
        print("  " + line)
    unknown = []
    for name in sorted(recorded) + sorted(set(all_sources()) - set(recorded)):
        with open(name, encoding="utf-8") as src:
            for number, source in enumerate(src.read().split("\n"), 1):
                if "co_await" in source and not source.strip().startswith("//") and number not in recorded[name]:
                    unknown.append(f"{name}:{number}")
    print(f"co_await lines in src/ without coverage data: {len(unknown)}")
    for line in unknown:
        print("  " + line)


def all_sources():
    for root, _, files in os.walk("src"):
        for f in files:
            if f.endswith((".cpp", ".h")):
                yield os.path.join(root, f)


if __name__ == "__main__":
    main(sys.argv[1])
