#!/usr/bin/python3
"""Start-up: from exec of the node to its first 200 reply of /api/ping, with 0, 10,000 and 100,000
pinned resources in save.sdb, beside nginx started the same way.

For each resource count a runtime directory gets a save.sdb pinning that many resources whose
torrents never connect (magnet links with no tracker and no peer); it is written again before every
round, since the node rewrites it while it runs. In each round `build/velk run` is executed (under
a private Xvfb: its window opens about 2 s after start, the web server starts independently) and
/api/ping is asked every 2 ms until it answers 200: that time from exec is the figure. Then, as the
peer, Debian's nginx (as many worker processes as there are CPUs, serving the same "pong" as a
file) is executed and timed the same way. nginx reads no state, so it is the floor of starting a
server and answering on this machine at that moment, not a goal: the ratio velk/nginx shows how far
the node's start-up is above that floor, and nginx's own spread shows the machine's noise.
Once velk's window has loaded its page (its memory settled, at most `--settle` seconds after the
first answer), and one second after nginx's first answer, each program's whole memory is taken
(velk: its process and the window's WebKit helpers, its own process apart); then it is killed. Every figure is the
median (min..max) over the rounds with the range of the 1-minute load during them.

    /usr/bin/python3 bench/startup_bench.py [--sizes 0,10000,100000] [--rounds 3] [--settle 30] [--timeout 120]
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True
from bench_support import (Nginx, describe_memory, load_average, load_spread, memory_columns,  # noqa: E402
                           pairwise_ratios, prepare_runtime, program_memory, run_benchmark, spread,
                           unreachable_resources, wait_for_window)
from velk_harness import Node, Xvfb, answers_ping, clean_env, free_port  # noqa: E402


def time_to_first_answer(started, port, process, describe, timeout):
    """Seconds from `started` (a monotonic time) until a GET /api/ping on `port` answers 200."""
    while time.monotonic() - started < timeout:
        if answers_ping(port):
            return time.monotonic() - started
        if process.poll() is not None:
            raise RuntimeError(f"it ended with code {process.returncode}:\n{describe()[-3000:]}")
        time.sleep(0.002)
    raise RuntimeError(f"no answer within {timeout} s:\n{describe()[-3000:]}")


def run_velk(folder, pristine, port, display, args):
    runtime = folder / "runtime"
    (runtime / "save.sdb").write_bytes(pristine)
    started = time.monotonic()
    node = Node(runtime, display, env=clean_env(DISPLAY=display, HOME=str(folder)))
    try:
        seconds = time_to_first_answer(started, port, node.process, node.output, args.timeout)
        wait_for_window(node.process.pid, timeout=args.settle)
        return {"seconds": seconds, "memory": program_memory(node.process.pid), "load": load_average()}
    finally:
        node.stop()


def run_nginx(folder, round_index, args):
    port = free_port()
    started = time.monotonic()
    nginx = Nginx(folder / f"nginx{round_index}", port, os.cpu_count() or 2, {"/api/ping": b"pong"}, True)
    try:
        seconds = time_to_first_answer(started, port, nginx.process, nginx.output, args.timeout)
        time.sleep(1)
        return {"seconds": seconds, "memory": program_memory(nginx.process.pid), "load": load_average()}
    finally:
        nginx.stop()


def benchmark(args, tmp, stack):
    display = Xvfb()
    stack.append(display.stop)
    rows = []
    for count in args.sizes:
        folder = tmp / f"resources-{count}"
        port = free_port()
        prepare_runtime(folder / "runtime", port, resources=unreachable_resources(count))
        pristine = (folder / "runtime" / "save.sdb").read_bytes()
        print(f"{count:,} resources: save.sdb {len(pristine):,} bytes; load {load_average()}", flush=True)
        runs = {"velk": [], "nginx": []}
        for round_index in range(args.rounds):
            runs["velk"].append(run_velk(folder, pristine, port, display.display, args))
            runs["nginx"].append(run_nginx(folder, round_index, args))
            for name in ("velk", "nginx"):
                run = runs[name][-1]
                print(f"  round {round_index + 1} {name:5} {run['seconds']:7.3f} s to the first answer; "
                      f"{describe_memory(run['memory'])}; load {run['load']}", flush=True)
        rows.append((count, len(pristine), runs))

    print()
    print("Seconds from exec to the first 200 of /api/ping: median (min..max) over the rounds, velk and nginx "
          "alternating; velk/nginx pair by pair. Memory in MiB once velk's window had loaded, 1 s after nginx's "
          "first answer.")
    for count, size, runs in rows:
        velk = [run["seconds"] for run in runs["velk"]]
        nginx = [run["seconds"] for run in runs["nginx"]]
        loads = [run["load"] for run in runs["velk"] + runs["nginx"]]
        print(f"{count:>7,} resources (save.sdb {size / 1e6:.1f} MB): velk {spread(velk, '{:.3f}')} s, nginx "
              f"{spread(nginx, '{:.3f}')} s, velk/nginx {spread(pairwise_ratios(velk, nginx), '{:.1f}')}; "
              f"{load_spread(loads)}")
        print(f"{'':>20}{memory_columns('velk', [run['memory'] for run in runs['velk']], loads)}")
        print(f"{'':>20}{memory_columns('nginx', [run['memory'] for run in runs['nginx']], loads)}")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=lambda text: [int(part) for part in text.split(",") if part],
                        default=[0, 10000, 100000], help="pinned resource counts, comma-separated (default 0,10000,100000)")
    parser.add_argument("--rounds", type=int, default=3, help="velk/nginx pairs per count (default 3)")
    parser.add_argument("--settle", type=float, default=30,
                        help="most seconds after the first answer to wait for the window before memory is taken "
                             "(default 30)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds to wait for a first answer (default 120)")
    return run_benchmark(benchmark, parser.parse_args(), tools=("nginx", "Xvfb"))


if __name__ == "__main__":
    sys.exit(main())
