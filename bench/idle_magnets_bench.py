#!/usr/bin/python3
"""Idle CPU of the node with many pinned magnet links that have no peers, beside the engine alone.

For each size (0, 1,000 and 10,000 by default) the script writes a save.sdb that pins that many
resources whose torrents are magnet links of random info-hashes (no tracker, no peer: their
metadata never comes), starts `build/velk run` on it under a private Xvfb, and starts beside it
python3-libtorrent alone holding the same magnets with the node's session settings (no incoming
connections, DHT on, no UPnP, NAT-PMP or local discovery, torrents neither queued nor paused, the
node's alert mask), popping its alerts once a second: the floor that any node on this engine pays.
Once both have added every torrent and settled, the CPU time of each (every thread's nanosecond
clock, schedstat) is taken over alternating windows, node then engine, for a number of rounds; the
node's WebKit helper processes are measured too but apart. Printed per window with the load
average, then min/median/max per side and the node's extra CPU over the engine (median against
median). Target: the node's extra under 0.1 % of a core at every size.

    /usr/bin/python3 bench/idle_magnets_bench.py [--sizes 0,1000,10000] [--rounds 3] [--window 20]
"""

import argparse
import os
import secrets
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import (Node, Xvfb, children_of, clean_env, compact, cpu_seconds, default_save_state,  # noqa: E402
                           free_port, load_average_text, precise_cpu_percent, run_benchmark, task_nanoseconds,
                           wait_until_serving, engine_alone_script, TEST_PHRASE)
from velk_harness import resource  # noqa: E402

GOAL_PERCENT = 0.1

ENGINE_ALONE = engine_alone_script("idle-m{index:05}", r"""
added = 0
while added < len(links):
    session.wait_for_alert(1000)
    added += sum(1 for alert in session.pop_alerts() if isinstance(alert, lt.add_torrent_alert))
print("added", added, flush=True)
while True:
    time.sleep(1)
    session.pop_alerts()
""")


def magnets(count):
    return [f"magnet:?xt=urn:btih:{secrets.token_hex(20)}" for _ in range(count)]


def pinned(links):
    return [resource(status="Pending", category="Dataset", download_progress="0.00%", downloaded_bytes=0,
                     uploaded_bytes=0, namespace="idle", name=f"m{index:05}", varnholt_id=f"idle-{index}",
                     torrent=link, torrent_id=0, size=1, tags=[], is_model=False, is_dataset=True)
            for index, link in enumerate(links)]


def start_node(tmp, stack, links):
    """The node on a runtime whose save.sdb pins every link, under its own Xvfb; its hub is a
    closed loopback port, so heartbeats fail at once."""
    runtime = tmp / "runtime"
    (runtime / ".keys").mkdir(parents=True, mode=0o700)
    (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
    port = free_port()
    (runtime / "save.sdb").write_text(compact(default_save_state(
        resources=pinned(links), config={"network": {"host": "127.0.0.1", "port": port}})))
    display = Xvfb()
    stack.append(display.stop)
    env = clean_env(DISPLAY=display.display, HOME=str(tmp), XDG_STATE_HOME=str(tmp / "state"),
                    VELK_HUB_URL="http://127.0.0.1:9")
    node = Node(runtime, display.display, env=env)
    stack.append(node.stop)
    wait_until_serving(port, node.process, node.output, timeout=120)
    return node


def start_engine(tmp, stack, links):
    links_file = tmp / "links.txt"
    links_file.write_text("\n".join(links))
    (tmp / "engine").mkdir()
    process = subprocess.Popen(["/usr/bin/python3", "-c", ENGINE_ALONE, str(tmp / "engine"), str(links_file)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def stop():
        process.kill()
        process.wait(10)
    stack.append(stop)
    line = process.stdout.readline()
    if not line.startswith("added"):
        raise RuntimeError("python3-libtorrent did not add the torrents: " + line + process.stdout.read())
    return process


def descendants(pid):
    found = []
    for child in children_of(pid):
        found += [child, *descendants(child)]
    return found


def settle(pids, quiet_percent, limit):
    """Waits until two 2-second slices in a row cost less than `quiet_percent` of a core (the adds
    and the first DHT attempts are over), or `limit` seconds pass."""
    deadline = time.monotonic() + limit
    quiet = 0
    while time.monotonic() < deadline and quiet < 2:
        before = cpu_seconds(pids)
        time.sleep(2)
        quiet = quiet + 1 if 100 * (cpu_seconds(pids) - before) / 2 < quiet_percent else 0


def thread_seconds(pid):
    """CPU seconds of each live thread to the nanosecond (schedstat), by thread name and id."""
    totals = {}
    for (_, tid), used in task_nanoseconds(pid).items():
        try:
            name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
        except OSError:
            continue
        totals[f"{name}/{tid}"] = used / 1e9
    return totals


def spread(values):
    return f"{min(values):7.3f} {statistics.median(values):7.3f} {max(values):7.3f}"


def measure_size(args, tmp, count):
    stack = []
    try:
        links = magnets(count)
        started = time.monotonic()
        node = start_node(tmp, stack, links)
        engine = start_engine(tmp, stack, links)
        node_pid = node.process.pid
        settle([node_pid], quiet_percent=5, limit=args.settle)
        settle([engine.pid], quiet_percent=5, limit=args.settle)
        print(f"{count} magnets: both up and settled after {time.monotonic() - started:.0f} s", flush=True)
        rows = {"node": [], "engine": [], "helpers": []}
        for round_number in range(1, args.rounds + 1):
            helpers = descendants(node_pid)
            helpers_before = cpu_seconds(helpers)
            threads_before = thread_seconds(node_pid)
            node_percent = precise_cpu_percent([node_pid], args.window)
            by_thread = {name: used - threads_before.get(name, 0) for name, used in thread_seconds(node_pid).items()}
            helpers_percent = 100 * (cpu_seconds(helpers) - helpers_before) / args.window
            engine_percent = precise_cpu_percent([engine.pid], args.window)
            rows["node"].append(node_percent)
            rows["engine"].append(engine_percent)
            rows["helpers"].append(helpers_percent)
            print(f"  round {round_number}: node {node_percent:7.3f} %  engine alone {engine_percent:7.3f} %  "
                  f"(node's WebKit helpers {helpers_percent:.3f} %)  {load_average_text()}", flush=True)
            busiest = sorted(((used, name) for name, used in by_thread.items() if used > 0), reverse=True)[:6]
            print("    node's busiest threads: " + ", ".join(
                f"{name} {100 * used / args.window:.3f} %" for used, name in busiest), flush=True)
        return rows
    finally:
        while stack:
            stack.pop()()


def benchmark(args, tmp, _stack):
    results = {}
    for count in args.sizes:
        folder = tmp / f"size-{count}"
        folder.mkdir()
        results[count] = measure_size(args, folder, count)
    print()
    print(f"idle CPU, % of one core, {args.rounds} alternating rounds of {args.window:g} s (min median max); "
          f"{load_average_text()}")
    print(f"{'magnets':>8}  {'node (velk process)':>23}  {'libtorrent alone':>23}  {'extra (median)':>14}  "
          f"{'WebKit helpers':>23}")
    met = True
    for count, rows in results.items():
        extra = statistics.median(rows["node"]) - statistics.median(rows["engine"])
        met = met and extra < GOAL_PERCENT
        print(f"{count:>8}  {spread(rows['node']):>23}  {spread(rows['engine']):>23}  {extra:>14.3f}  "
              f"{spread(rows['helpers']):>23}")
    print(f"target (node's extra under {GOAL_PERCENT} % of a core at every size): {'met' if met else 'NOT met'}; "
          "the machine is shared, so single windows are noisy")
    return met


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="0,1000,10000",
                        type=lambda text: [int(size) for size in text.split(",")])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--window", type=float, default=20)
    parser.add_argument("--settle", type=float, default=120, help="longest wait for the adds to settle, s")
    args = parser.parse_args()
    sys.exit(run_benchmark(benchmark, args, tools=("Xvfb",)))


if __name__ == "__main__":
    main()
