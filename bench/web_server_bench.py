#!/usr/bin/python3
"""Throughput, latency and CPU per request of the node's local web server next to nginx serving the
same bytes, with 0, 1,000 and 10,000 pinned resources.

For each resource count a fresh `build/velk run` starts (under a private Xvfb, with its shipped
templates and static files) on a save.sdb that pins that many resources whose torrents never
connect (magnet links with no tracker and no peer), so the state replies stay the same. Each reply
is fetched once from the node and written as a plain file for Debian's nginx (as many worker
processes as the node has worker threads), which then serves the identical bytes. wrk runs velk,
nginx, velk, nginx... (`--rounds` pairs) for every route and connection count: `/api/ping`, a
shipped static file of about 200 KB, a rendered page and the state routes. `/api/ping`, the static
file and the page are measured at the first resource count only; the state routes at every count.
`/api/get_node_stats` gains a sample a second, so nginx serves the snapshot taken just before.

Every figure is the median (min..max) over the rounds, printed with the range of the 1-minute load
during them; velk/nginx is taken pair by pair. CPU us/req is the server's own CPU time (velk: its
process, where the server runs; nginx: master and workers) per completed request, from /proc, up to
the end of the requests wrk left queued when it stopped (waited for before the next run).
wrk and both servers share this machine's cores. The node's whole memory (its process and the
window's WebKit helpers, its own process apart) is printed at start and after the runs of each count.

    /usr/bin/python3 bench/web_server_bench.py [--sizes 0,1000,10000] [--connections 1,8,64,256]
        [--rounds 3] [--duration 5] [--warmup 1] [--threads T] [--timeout 2] [--page /node]
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True
from bench_support import (Nginx, PeakMemory, describe_memory, drain, load_average, load_spread, measure,  # noqa: E402
                           pairwise_ratios, program_memory, run_benchmark, spread, start_node,
                           unreachable_resources, wait_for_window, wait_until_serving)
from velk_harness import free_port, request  # noqa: E402  (bench_support puts tests/e2e on the path)

STATIC_FILE = "/static/js/chart.js"
FIRST_COUNT_ROUTES = ("/api/ping", STATIC_FILE)
# nginx's cheapest reply, a text from its configuration: the peer of a reply that velk builds
# without reading anything, beside the same bytes served as a file.
RETURN_PING = "/return/api/ping"
STATE_ROUTES = ("/api/get_pinned_resources", "/api/get_node_stats", "/api/get_chat_state")


def fetch(port, path):
    drain(port, path)  # a request left over from the last run may still hold the server
    reply = request(port, "GET", path)
    if reply.status != 200:
        raise RuntimeError(f"{path} answered {reply.status}")
    return reply.body


def wait_for_stable_state(port, timeout=120):
    """Until two replies of the pinned list a second apart are the same (every resource added to
    the engine, each waiting for peers); gives how long that took."""
    started = time.monotonic()
    last = fetch(port, "/api/get_pinned_resources")
    while time.monotonic() - started < timeout:
        time.sleep(1)
        now = fetch(port, "/api/get_pinned_resources")
        if now == last:
            return time.monotonic() - started
        last = now
    print(f"  warning: the pinned list still changes after {timeout} s", flush=True)
    return time.monotonic() - started


def summary_row(count, path, peer, connections, runs):
    velk, nginx = runs["velk"], runs[peer]

    def figures(name, key):
        return [run[key] for run in runs[name]]
    return (f"{count:,}", path, peer, str(connections), spread(figures("velk", "rate"), "{:,.0f}"),
            spread(figures(peer, "rate"), "{:,.0f}"),
            spread(pairwise_ratios(figures("velk", "rate"), figures(peer, "rate")), "{:.2f}"),
            spread(pairwise_ratios(figures("velk", "cpu_us_per_request"), figures(peer, "cpu_us_per_request")),
                   "{:.2f}"),
            spread(figures("velk", "p99_ms"), "{:.2f}"), spread(figures(peer, "p99_ms"), "{:.2f}"),
            spread(figures("velk", "cpu_us_per_request"), "{:.1f}"),
            spread(figures(peer, "cpu_us_per_request"), "{:.1f}"),
            f"{sum(r['errors'] for r in velk)}/{sum(r['errors'] for r in nginx)}",
            load_spread([run["load"] for run in velk + nginx]))


def print_table(rows):
    header = ("resources", "route", "peer", "conns", "velk req/s", "peer req/s", "velk/peer req/s",
              "velk/peer CPU/req", "p99 ms velk", "p99 ms peer", "CPU us/req velk", "CPU us/req peer", "errors v/p",
              "load 1m")
    widths = [max(len(row[i]) for row in (header, *rows)) for i in range(len(header))]
    for row in (header, *rows):
        print("  ".join(cell.ljust(widths[i]) if i < 3 else cell.rjust(widths[i]) for i, cell in enumerate(row)))


def benchmark(args, tmp, stack):
    cpus = os.cpu_count() or 2
    nginx = None
    rows = []
    memory_lines = []
    print(f"wrk -t {args.threads} (at most one per connection) -d {args.duration}s (after {args.warmup}s of warm-up) "
          f"--timeout {args.timeout}s; {cpus} CPUs: velk {cpus} workers, nginx worker_processes {cpus}, sendfile "
          f"{'on' if args.sendfile else 'off'}; {args.rounds} velk/nginx pair(s) per figure; load {load_average()}",
          flush=True)
    for index, count in enumerate(args.sizes):
        folder = tmp / f"resources-{count}"
        folder.mkdir()
        node_stack = []
        try:
            node, port = start_node(folder, node_stack, resources=unreachable_resources(count))
            settled = wait_for_stable_state(port)
            wait_for_window(node.process.pid)
            start_memory = program_memory(node.process.pid)
            print(f"\n{count:,} pinned resources: velk pid {node.process.pid} on port {port}, state stable after "
                  f"{settled:.1f} s; memory at start: {describe_memory(start_memory)} MiB; load {load_average()}",
                  flush=True)
            memory_lines.append(f"{count:,} resources, at start: {describe_memory(start_memory)}")
            peak = PeakMemory(node.process.pid)
            routes = (FIRST_COUNT_ROUTES + (args.page,) if index == 0 else ()) + STATE_ROUTES
            routes = [path for path in routes if args.routes is None or path in args.routes]
            for path in routes:
                body = fetch(port, path)
                if nginx is None:
                    nginx_port = free_port()
                    ping = request(port, "GET", "/api/ping")
                    nginx = Nginx(tmp / "nginx", nginx_port, cpus, {"/api/ping": ping.body}, args.sendfile,
                                  returns={RETURN_PING: (ping.header("Content-Type"), ping.body.decode())})
                    stack.append(nginx.stop)
                    wait_until_serving(nginx_port, nginx.process, nginx.output)
                nginx.put(path, body)
                # Each peer: what it is called and the path nginx answers it on.
                peers = {"nginx file": path}
                if path == "/api/ping":
                    peers["nginx return 200"] = RETURN_PING
                for peer_path in peers.values():
                    if fetch(nginx_port, peer_path) != body:
                        raise RuntimeError(f"nginx does not serve velk's bytes of {path} at {peer_path}")
                print(f"  {path}: {len(body):,} bytes", flush=True)
                for connections in args.connections:
                    runs = {"velk": [], **{peer: [] for peer in peers}}
                    for _ in range(args.rounds):
                        runs["velk"].append(measure(f"velk {' ' * 12}{connections:>3} conns", port, path,
                                                    lambda: [node.process.pid], args, connections))
                        for peer, peer_path in peers.items():
                            runs[peer].append(measure(f"{peer:<17}{connections:>3} conns", nginx_port, peer_path,
                                                      nginx.pids, args, connections))
                        if node.process.poll() is not None:
                            raise RuntimeError(f"velk ended during the run:\n{node.output()[-3000:]}")
                    rows.extend(summary_row(count, path, peer, connections, runs) for peer in peers)
            peak_mib = peak.stop()
            end_memory = program_memory(node.process.pid)
            line = (f"{count:,} resources, after the runs: {describe_memory(end_memory)}; peak whole RSS during "
                    f"them {peak_mib:.1f} MiB; load {load_average()}")
            print("  " + line, flush=True)
            memory_lines.append(line)
        finally:
            while node_stack:
                node_stack.pop()()
    nginx_memory = program_memory(nginx.process.pid)
    print()
    print("Median (min..max) over the rounds; velk/nginx pair by pair; CPU us/req: the server's own CPU time per "
          "completed request, the requests wrk left queued included; errors: socket errors, non-2xx replies and "
          f"replies slower than {args.timeout} s, summed "
          "over the rounds (a reply still under way when a run ends counts nowhere).")
    print(f"Static file {STATIC_FILE} (shipped), page {args.page} (shipped templates). The machine's load during "
          "each figure's rounds is its last column: other work on the machine skews the figures.")
    print_table(rows)
    print()
    print("Memory (MiB; whole = the process and every process it started, RSS summed):")
    for line in memory_lines:
        print("  velk " + line)
    print(f"  nginx at the end: {describe_memory(nginx_memory)}")
    return True


def numbers(text):
    return [int(part) for part in text.split(",") if part]


def main():
    cpus = os.cpu_count() or 2
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=numbers, default=[0, 1000, 10000],
                        help="pinned resource counts, comma-separated (default 0,1000,10000)")
    parser.add_argument("--connections", type=numbers, default=[1, 8, 64, 256],
                        help="wrk connection counts, comma-separated (default 1,8,64,256)")
    parser.add_argument("--rounds", type=int, default=3, help="velk/nginx pairs per figure (default 3)")
    parser.add_argument("--duration", type=int, default=5, help="seconds per measured wrk run (default 5)")
    parser.add_argument("--warmup", type=int, default=1, help="seconds of wrk before each measured run (default 1)")
    parser.add_argument("--threads", type=int, default=max(1, cpus // 2), help="wrk threads (default: half the CPUs)")
    parser.add_argument("--timeout", type=int, default=2,
                        help="wrk's reply time-out in seconds: a slower reply counts as an error (default 2)")
    parser.add_argument("--page", default="/node", help="the rendered page measured (default /node)")
    parser.add_argument("--routes", type=lambda text: [part for part in text.split(",") if part],
                        help="only these routes, comma-separated (default: every route)")
    parser.add_argument("--no-sendfile", dest="sendfile", action="store_false",
                        help="nginx copies file bytes through user space like velk does, instead of sendfile")
    parser.add_argument("--verbose", action="store_true", help="print every wrk report")
    return run_benchmark(benchmark, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
