#!/usr/bin/env python3
"""Reads gcovr's JSON report of a test run and prints, for people:
  (a) line coverage per module (each folder under src/), and
  (b) every line of src/ that holds `co_await` and that no test executed.
g++ 12 gives most lines of a coroutine's body no gcov data. For those lines the report asks the
basic-block addresses that the test programs recorded (tools/pc_trace.cpp, in PC_TRACE_DIR),
placed on source lines by addr2line; a co_await line that neither knows of is listed apart.
Usage: coverage_report.py GCOVR_JSON [PC_TRACE_DIR]"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
from collections import defaultdict


def recorded_offsets(trace_dir):
    """Loaded file -> the offsets of the basic blocks that ran in it (tools/pc_trace.cpp)."""
    offsets = defaultdict(set)
    for name in os.listdir(trace_dir):
        current = None
        with open(os.path.join(trace_dir, name), encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("@"):
                    current = offsets[line[1:]]
                elif current is not None and line:
                    current.add(int(line, 16))
    return {binary: found for binary, found in offsets.items() if os.path.exists(binary)}


def source_name(path):
    return os.path.relpath(os.path.normpath(path))


def traced_lines(offsets):
    """The (file, line) pairs of src/ where a basic block that ran starts."""

    def place(item):
        binary, found = item
        out = subprocess.run(["addr2line", "-i", "-e", binary], input="\n".join(f"{o:x}" for o in found),
                             capture_output=True, text=True, check=False).stdout
        lines = set()
        for text in out.splitlines():
            match = re.match(r"(.+):(\d+)", text)
            if match and source_name(match.group(1)).startswith("src/"):
                lines.add((source_name(match.group(1)), int(match.group(2))))
        return lines

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        return set().union(*pool.map(place, offsets.items()))


def lines_inside_run_blocks(offsets, wanted):
    """Those of the `wanted` (file, line) pairs with code inside a basic block that ran, and
    those with code at all.

    Code that never waits, such as `co_await asio::this_coro::executor`, starts no block of its
    own: it runs as part of the block around it. Each block begins with its call of
    __sanitizer_cov_trace_pc, so the block of an address is the one whose call comes last
    before it."""
    files = {name for name, _ in wanted}

    def check(item):
        binary, found = item
        table = subprocess.run(["objdump", "--dwarf=decodedline", binary], capture_output=True, text=True,
                               check=False).stdout
        # Relative names in the table are relative to the build folder the binary was made in.
        build = os.path.dirname(os.path.abspath(binary))
        while build != "/" and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            build = os.path.dirname(build)
        addresses = defaultdict(set)
        current = None
        for row in table.splitlines():
            if row.startswith("CU: "):
                current = source_name(os.path.join(build, row[4:].rstrip(":")))
            elif row.endswith(":"):
                current = source_name(os.path.join(build, row[:-1]))
            elif current in files:
                cells = row.split()
                if len(cells) >= 3 and cells[1].isdigit() and cells[2].startswith("0x"):
                    if (current, int(cells[1])) in wanted:
                        addresses[(current, int(cells[1]))].add(int(cells[2], 16))
        ran = set()
        for place, at in addresses.items():
            for address in sorted(at):
                listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--start-address={max(address - 4096, 0)}",
                                          f"--stop-address={address + 1}", binary],
                                         capture_output=True, text=True, check=False).stdout
                block = None
                after_call = False
                for text in listing.splitlines():
                    match = re.match(r"\s*([0-9a-f]+):\s", text)
                    if not match:
                        continue
                    if after_call:  # the call's return address, one past what pc_trace.cpp records
                        block = int(match.group(1), 16) - 1
                        after_call = False
                    if "<__sanitizer_cov_trace_pc>" in text and "call" in text:
                        after_call = True
                if block is not None and block in found:
                    ran.add(place)
                    break
        return ran, set(addresses)

    ran, built = set(), set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for ran_here, built_here in pool.map(check, offsets.items()):
            ran |= ran_here
            built |= built_here
    return ran, built


def statement_lines(text, number):
    """The line numbers of the statement that starts on line `number` (up to its ';' or '{')."""
    last = number
    while last < len(text) and not text[last - 1].rstrip().endswith((";", "{", "}")):
        last += 1
    return range(number, last + 1)


def main(path, trace_dir=None):
    with open(path, encoding="utf-8") as f:
        report = json.load(f)
    offsets = recorded_offsets(trace_dir) if trace_dir else {}
    traced = traced_lines(offsets) if offsets else set()
    covered = defaultdict(int)
    total = defaultdict(int)
    counts = {}  # (file, line) -> gcov's count, where it has one
    for entry in report["files"]:
        name = entry["file"]
        if not name.startswith("src/"):
            continue
        module = name.split("/")[1]
        for line in entry["lines"]:
            if line.get("gcovr/noncode"):
                continue
            number, count = line["line_number"], line["count"]
            counts[(name, number)] = count
            total[module] += 1
            if count > 0 or (name, number) in traced:
                covered[module] += 1
    print("line coverage per module")
    for module in sorted(total):
        share = 100.0 * covered[module] / total[module] if total[module] else 0.0
        print(f"  {module:10} {share:5.1f}%  ({covered[module]}/{total[module]} lines)")
    all_covered, all_total = sum(covered.values()), sum(total.values())
    print(f"  {'all':10} {100.0 * all_covered / max(all_total, 1):5.1f}%  ({all_covered}/{all_total} lines)")
    print()

    suspects = {}  # (file, line) -> (its text, the lines of its statement)
    for name in sorted(all_sources()):
        with open(name, encoding="utf-8") as src:
            text = src.read().split("\n")
        for number, source in enumerate(text, 1):
            if "co_await" not in source or source.strip().startswith("//"):
                continue
            lines = statement_lines(text, number)
            if counts.get((name, number), 0) > 0 or any((name, n) in traced for n in lines):
                continue
            suspects[(name, number)] = (source.strip(), lines)
    wanted = {(name, n) for (name, _), (_, lines) in suspects.items() for n in lines}
    ran, built = lines_inside_run_blocks(offsets, wanted) if offsets and wanted else (set(), set())
    unrun, unbuilt = [], []
    for (name, number), (source, lines) in sorted(suspects.items()):
        if any((name, n) in ran for n in lines):
            continue
        compiled = (name, number) in counts or any((name, n) in built for n in lines)
        (unrun if compiled else unbuilt).append(f"{name}:{number}: {source}")
    print(f"co_await lines in src/ that no test executed: {len(unrun)}")
    for line in unrun:
        print("  " + line)
    print(f"co_await lines in src/ of which this run has no code (another platform's): {len(unbuilt)}")
    for line in unbuilt:
        print("  " + line)


def all_sources():
    for root, _, files in os.walk("src"):
        for f in files:
            if f.endswith((".cpp", ".h")):
                yield os.path.join(root, f)


if __name__ == "__main__":
    main(*sys.argv[1:3])
