"""What the node's heap holds per pinned resource, sorted by whose code asked for it (heaptrack).

Starts `build/velk` under heaptrack on a save.sdb of N resources (the magnet links and the
announce-counting tracker of startup_memory_bench.py), waits until every torrent is announced and
then --settle seconds, stops the node, and sorts the allocations still live at that moment by the
innermost frame on their stack that is the node's own code or libtorrent's: the list's text kept
by the saver and the replies, the records read from save.sdb, the alert pump's tables, the rest of
the node's, libtorrent's (also what libtorrent allocates inside a call of the node's), and the rest
(the window's libraries, the C++ runtime). Printed: each part's bytes per resource (as requested
from the allocator, without its own overhead) and the number of live allocations per resource.
The figures include what the node holds whatever its list (a few MiB): compare two sizes.

    /usr/bin/python3 bench/heap_inventory.py [--resources 30000] [--settle 20]
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import startup_memory_bench as memory  # noqa: E402
from bench_support import descendants  # noqa: E402

# The node's functions by the part they belong to: the first whose name starts the frame's.
NODE_PARTS = [
    ("list text", ("velk::SaveCopy::text",)),
    ("records", ("velk::JsonScanner", "velk::read_value", "velk::Result", "velk::record_from_json_text",
                 "velk::saved_resources_from_json")),
    ("alert pump", ("velk::node::AlertPump",)),
]
ORDER = ["list text", "records", "alert pump", "rest of the node's", "libtorrent", "rest"]

ENTRY = re.compile(r"^\s*([\d.]+)([BKMG]) leaked over (\d+) calls from(:?)$")
UNITS = {"B": 1, "K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}


def part_of(frames):
    """The part an allocation belongs to, from its stack, innermost frame first."""
    for frame in frames:
        if "libtorrent" in frame:
            return "libtorrent"
        found = re.search(r"velk::[\w:]+", frame)
        if found:
            name = found.group(0)
            for part, prefixes in NODE_PARTS:
                if name.startswith(prefixes):
                    return part
            return "rest of the node's"
    return "rest"


def inventory(printed):
    """Bytes and allocations per part from heaptrack_print's list of leaks."""
    totals = {part: [0, 0] for part in ORDER}
    # An allocation site's entry (its own frames) is followed by its callers' entries (their stacks).
    entries = []
    for line in printed.splitlines():
        found = ENTRY.match(line)
        if found:
            size = float(found.group(1)) * UNITS[found.group(2)]
            entries.append({"size": size, "calls": int(found.group(3)), "caller": found.group(4) == ":",
                            "frames": []})
            continue
        if entries:
            entries[-1]["frames"].append(line)
    for index, entry in enumerate(entries):
        if entry["caller"]:
            continue
        site = entry["frames"]
        callers = []
        for following in entries[index + 1:]:
            if not following["caller"]:
                break
            callers.append(following)
        for caller in callers or [dict(entry, frames=[])]:
            part = part_of(site + caller["frames"])
            totals[part][0] += caller["size"]
            totals[part][1] += caller["calls"]
    return totals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resources", type=int, default=30000)
    parser.add_argument("--settle", type=float, default=20.0)
    args = parser.parse_args()
    count = args.resources
    base = Path(tempfile.mkdtemp(prefix="velk-heap-inventory-"))
    recording = base / "heap"
    wrapper = base / "velk-under-heaptrack"
    wrapper.write_text(f'#!/bin/sh\nexec heaptrack -o "{recording}" "{memory.BINARY}" "$@"\n')
    wrapper.chmod(0o755)
    memory.BINARY = wrapper
    xvfb = memory.Xvfb()
    try:
        program, _ = memory.start_node(base, count, xvfb.display)
        started = time.monotonic()
        while program.tracker.seen() < count:
            if time.monotonic() - started > 1800:
                raise RuntimeError(f"only {program.tracker.seen()} of {count} announced after 30 minutes")
            time.sleep(1)
        print(f"every torrent announced after {time.monotonic() - started:.0f} s; reading the heap "
              f"{args.settle:.0f} s later (load {memory.load()})", flush=True)
        time.sleep(args.settle)
        # heaptrack writes its recording once the node has ended; the end is the moment read.
        for pid in descendants(program.process.pid):
            if Path(f"/proc/{pid}/comm").read_text().strip() == "velk":
                os.kill(pid, signal.SIGKILL)
        program.process.wait(300)
        program.tracker.stop()
    finally:
        xvfb.stop()
    files = sorted(base.glob("heap.*"))
    if not files:
        raise RuntimeError("heaptrack wrote no recording: " + (base / "velk.out").read_text()[-2000:])
    printed = subprocess.run(["heaptrack_print", "-f", str(files[0]), "--print-peaks", "0", "--print-allocators", "0",
                              "--print-temporary", "0", "--print-leaks", "1", "--peak-limit", "1000000",
                              "--sub-peak-limit", "1000000"], capture_output=True, text=True, check=True).stdout
    shutil.rmtree(base)
    totals = inventory(printed)
    all_bytes = sum(size for size, _ in totals.values())
    all_calls = sum(calls for _, calls in totals.values())
    print(f"live at the end, {count} resources: {all_bytes / 1024 ** 2:.1f} MiB in {all_calls} allocations, "
          f"{all_bytes / count:.0f} B and {all_calls / count:.1f} allocations per resource")
    for part in ORDER:
        size, calls = totals[part]
        print(f"  {part}: {size / count:.0f} B per resource, {calls / count:.1f} allocations ({size / 1024 ** 2:.1f} MiB)")


if __name__ == "__main__":
    main()
