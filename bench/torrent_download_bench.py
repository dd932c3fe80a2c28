#!/usr/bin/python3
"""Downloads and seeding over loopback: the node beside python3-libtorrent and aria2c, time and CPU.

Three cases, each in alternating rounds (velk, libtorrent, aria2c, velk, ...), every round on a
fresh opentracker (on the port the torrents name) so no round sees the peers of another:
- one: one file of random bytes (`--size-mib`, 1 GiB) from one aria2c seeder;
- many: `--count` files of `--each-mib` (100 of 4 MiB) at once, from one aria2c seeder of them all;
- seed: the node seeding the `--size-mib` file (already in its folder) to one python3-libtorrent
  downloader, beside aria2c seeding the same file to the same downloader. The node opens no port
  for incoming peers, so the downloader announces first and the seeder reaches it through the
  tracker; both seeders check the file's pieces before they seed (aria2c with --check-integrity),
  and the time runs from the seeder's start (the pin, or aria2c's exec) to the downloader's end.
The node (`build/velk run` under a private Xvfb, devhub as its hub, one node for the whole run)
pins the resources through its API, their torrent files fetched from devhub, and a round ends when
all show "Seeding"; its files are deleted with the resource afterwards. python3-libtorrent (default
settings but for listening on 127.0.0.1 and allowing many connections per address) and aria2c
(`--seed-time=0`, no DHT, LSD or PEX) download the same .torrent files into fresh folders. CPU seconds are those of the whole downloader (seed: of the
seeder) over the timed span, from /proc (the node: its process and the window's WebKit helpers;
its own process apart); memory is the peak summed RSS seen during the round. libtorrent tries uTP
first and aria2c has none: a libtorrent peer facing aria2c loses a few seconds to that, shown in
the time to the first verified piece ("1st").

    /usr/bin/python3 bench/torrent_download_bench.py [--cases one,many,seed] [--size-mib 1024]
        [--count 100] [--each-mib 4] [--rounds 3]
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
from bench_support import (PeakMemory, Tracker, cpu_seconds, describe_memory, load_average,  # noqa: E402
                           load_spread, make_files, program_cpu_seconds, program_memory, run_benchmark, spread,
                           start_node, wait_for_window)
from velk_harness import Devhub, free_port, request, wait_until  # noqa: E402

POLL = 0.05

# A python3-libtorrent downloader with the library's defaults but for its loopback port and more than
# one connection per address (every peer here is 127.0.0.1): "ready" once its session listens, then
# on a line of input it adds every torrent and reports the first verified piece and the end.
LT_DOWNLOADER = r"""
import sys, time
import libtorrent as lt
folder, torrents = sys.argv[1], sys.argv[2:]
session = lt.session({"listen_interfaces": "127.0.0.1:0", "allow_multiple_connections_per_ip": True})
print("ready", flush=True)
sys.stdin.readline()
start = time.monotonic()
handles = []
for path in torrents:
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(path)
    params.save_path = folder
    handles.append(session.add_torrent(params))
first = None
while True:
    states = [handle.status() for handle in handles]
    if first is None and any(state.total_wanted_done > 0 for state in states):
        first = time.monotonic() - start
        print(f"first {first}", flush=True)
    if all(state.is_seeding for state in states):
        break
    time.sleep(0.02)
print(f"done {time.monotonic() - start}", flush=True)
sys.stdin.readline()
"""


def aria2c_command(folder, torrents, *extra):
    return ["aria2c", "--enable-dht=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
            f"--listen-port={free_port()}", f"--dir={folder}", f"--max-concurrent-downloads={len(torrents)}",
            "--bt-max-open-files=1000", "--file-allocation=none", "--summary-interval=0", "--quiet=true", *extra,
            *[str(path) for path in torrents]]


class Seeder:
    """aria2c seeding the files next to `torrents`, until stop()."""

    def __init__(self, torrents, *extra):
        self.process = subprocess.Popen(
            aria2c_command(torrents[0].parent, torrents, "--seed-ratio=0.0", *extra),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)


class LibtorrentDownloader:
    """LT_DOWNLOADER in its own process, so its CPU time is read from /proc like the others'."""

    def __init__(self, folder, torrents):
        self.folder = folder
        folder.mkdir(parents=True)
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", LT_DOWNLOADER, str(folder),
                                         *[str(path) for path in torrents]],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the python3-libtorrent downloader did not start")

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def finish(self, timeout):
        """(seconds to the end, seconds to the first verified piece) as the downloader measured them."""
        first = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the python3-libtorrent downloader ended early")
            word, seconds = line.split()
            if word == "first":
                first = float(seconds)
            elif word == "done":
                return float(seconds), first
        raise RuntimeError("the python3-libtorrent downloader did not finish in time")

    def stop(self):
        self.process.kill()
        self.process.wait(10)


class NodeSide:
    """One node for the whole run, against devhub; resources described to devhub as they are needed."""

    def __init__(self, tmp, stack):
        self.devhub = Devhub()
        stack.append(self.devhub.stop)
        self.node, self.port = start_node(tmp / "node", stack, env={"VELK_HUB_URL": self.devhub.url})
        self.pid = self.node.process.pid
        wait_for_window(self.pid)
        self.runtime = self.node.runtime_dir

    def describe(self, namespace, torrents, sizes):
        ids = []
        descriptions = []
        for path in torrents:
            name = path.name[:-len(".torrent")]
            self.devhub.put_file(f"{namespace}-{path.name}", path.read_bytes())
            ids.append(f"{namespace}-{name}")
            descriptions.append({"category": "Model", "varnholt_id": ids[-1], "namespace": namespace, "name": name,
                                 "torrent": f"{self.devhub.url}/files/{namespace}-{path.name}",
                                 "size": sizes[name], "time_published": 1700000000000, "tags": ["gguf"]})
        self.devhub.add_resources(descriptions)
        return ids

    def folder(self, namespace, name):
        return self.runtime / "resources" / f"{namespace}-{name}"

    def pinned(self):
        return {item["varnholt_id"]: item for item in json.loads(request(self.port, "GET", "/api/get_pinned_resources").body)}

    def pin_and_wait(self, ids, timeout, until=None):
        """Pins `ids`, then waits until all are Seeding (and `until()` holds, if given); gives
        (seconds, seconds to the first progress)."""
        start = time.monotonic()
        for varnholt_id in ids:
            reply = request(self.port, "GET", f"/api/node_add_resource/{varnholt_id}")
            if (reply.status, reply.body) != (200, b"OK"):
                raise RuntimeError(f"pin of {varnholt_id} failed: {reply.status} {reply.body!r}")
        first = None
        while True:
            items = self.pinned()
            now = time.monotonic() - start
            mine = [items.get(varnholt_id) for varnholt_id in ids]
            if first is None and any(i and i["download_progress"] not in ("0.00%", "N/A") for i in mine):
                first = now
            if all(i and i["status"] == "Seeding" for i in mine) and (until is None or until()):
                return time.monotonic() - start, first
            if now > timeout:
                raise RuntimeError(f"the node did not finish within {timeout:.0f} s; "
                                   f"{sum(1 for i in mine if i and i['status'] == 'Seeding')} of {len(ids)} Seeding")
            if self.node.process.poll() is not None:
                raise RuntimeError("the node ended:\n" + self.node.output()[-3000:])
            time.sleep(POLL)

    def delete(self, ids, folders):
        for varnholt_id in ids:
            request(self.port, "GET", f"/api/node_delete_resource/{varnholt_id}")
        if not wait_until(lambda: not (set(ids) & set(self.pinned())) and not any(f.exists() for f in folders),
                          timeout=120, poll=0.2):
            raise RuntimeError("the node did not delete the round's resources")


def timed(pid_of, run):
    """Runs `run()`; gives its result with the CPU seconds `pid_of()` spent and the peak whole RSS."""
    pid = pid_of()
    peak = PeakMemory(pid)
    before = program_cpu_seconds(pid)
    try:
        result = run()
    finally:
        peak_mib = peak.stop()
    return result, program_cpu_seconds(pid) - before, peak_mib


class Benchmark:
    def __init__(self, args, tmp, stack):
        self.args, self.tmp, self.stack = args, tmp, stack
        self.tracker_port = free_port()
        self.announce = f"http://127.0.0.1:{self.tracker_port}/announce"
        self.node = None
        self.results = []  # (case, program, rounds)

    def node_side(self):
        if self.node is None:
            self.node = NodeSide(self.tmp, self.stack)
            print(f"velk pid {self.node.pid}, port {self.node.port}, its window loaded; load {load_average()}",
                  flush=True)
        return self.node

    def round_tracker(self, torrents):
        """A fresh tracker for a round; stopped by end_round."""
        tracker = Tracker(self.tmp / "tracker", self.tracker_port, torrents)
        tracker.start()
        self.stack.append(tracker.stop)
        return tracker

    def round_swarm(self, torrents):
        """A fresh tracker and an aria2c seeder it lists; both stopped by end_round."""
        tracker = self.round_tracker(torrents)
        seed = Seeder(torrents, "--bt-seed-unverified=true")
        self.stack.append(seed.stop)
        tracker.wait_for(0, "the seeder")

    def end_round(self, parts):
        for _ in range(parts):
            self.stack.pop()()

    def download_velk(self, case, round_index, torrents, sizes, timeout):
        node = self.node_side()
        namespace = f"{case}{round_index}"
        ids = node.describe(namespace, torrents, sizes)
        folders = [node.folder(namespace, path.name[:-len(".torrent")]) for path in torrents]
        (seconds, first), cpu, peak = timed(lambda: node.pid, lambda: node.pin_and_wait(ids, timeout))
        own_memory = program_memory(node.pid)
        for folder, path in zip(folders, torrents):
            name = path.name[:-len(".torrent")]
            if (folder / name).stat().st_size != sizes[name]:
                raise RuntimeError(f"the node's {name} has the wrong size")
        node.delete(ids, folders)
        return {"seconds": seconds, "first": first, "cpu": cpu, "peak": peak, "memory": own_memory}

    def download_libtorrent(self, case, round_index, torrents, sizes, timeout):
        folder = self.tmp / f"lt-{case}{round_index}"
        downloader = LibtorrentDownloader(folder, torrents)
        try:
            def run():
                downloader.go()
                return downloader.finish(timeout)
            (seconds, first), cpu, peak = timed(lambda: downloader.process.pid, run)
            for name, size in sizes.items():
                if (folder / name).stat().st_size != size:
                    raise RuntimeError(f"libtorrent's {name} has the wrong size")
        finally:
            downloader.stop()
            subprocess.run(["rm", "-rf", str(folder)], check=False)
        return {"seconds": seconds, "first": first, "cpu": cpu, "peak": peak}

    def download_aria2c(self, case, round_index, torrents, sizes, timeout):
        folder = self.tmp / f"aria2c-{case}{round_index}"
        folder.mkdir()
        start = time.monotonic()
        process = subprocess.Popen(aria2c_command(folder, torrents, "--seed-time=0"),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak = PeakMemory(process.pid)
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            peak_mib = peak.stop()
        process.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - start
        try:
            if process.returncode != 0 or seconds > timeout:
                raise RuntimeError(f"aria2c ended with {process.returncode} after {seconds:.1f} s")
            for name, size in sizes.items():
                if (folder / name).stat().st_size != size:
                    raise RuntimeError(f"aria2c's {name} has the wrong size")
        finally:
            subprocess.run(["rm", "-rf", str(folder)], check=False)
        return {"seconds": seconds, "first": float("nan"), "cpu": usage.ru_utime + usage.ru_stime,
                "peak": peak_mib}

    def alternate(self, case, programs, sizes, one_round):
        """Rounds of `programs` (name: function) in turn; `one_round(function, round_index, timeout)`
        runs one and gives its figures."""
        total = sum(sizes.values())
        timeout = max(180.0, total / (2 * 1024 * 1024))
        rounds = {name: [] for name in programs}
        for round_index in range(self.args.rounds):
            for name, run in programs.items():
                result = one_round(run, round_index, timeout)
                result["load"] = load_average()
                rounds[name].append(result)
                self.print_round(case, round_index, name, result, total)
        for name in programs:
            self.results.append((case, name, rounds[name], total))

    def downloads(self, case, torrents, sizes):
        def one_round(download, round_index, timeout):
            self.round_swarm(torrents)
            try:
                return download(case, round_index, torrents, sizes, timeout)
            finally:
                self.end_round(2)
        self.alternate(case, {"velk": self.download_velk, "libtorrent": self.download_libtorrent,
                              "aria2c": self.download_aria2c}, sizes, one_round)

    def seed_velk(self, tracker, round_index, torrent, sizes, timeout):
        node = self.node_side()
        namespace = f"seed{round_index}"
        name = torrent.name[:-len(".torrent")]
        (varnholt_id,) = node.describe(namespace, [torrent], sizes)
        folder = node.folder(namespace, name)
        folder.mkdir(parents=True)
        os.link(torrent.parent / name, folder / name)  # deleting the resource removes this link only
        downloader = self.waiting_downloader(tracker, round_index, "velk", torrent)
        try:
            done = {}

            def finished():
                done.setdefault("result", downloader.finish(timeout))
                return True
            (seconds, _), cpu, peak = timed(lambda: node.pid,
                                            lambda: node.pin_and_wait([varnholt_id], timeout, until=finished))
            transfer, first = done["result"]
            first -= transfer - seconds  # from the pin, not from the downloader's own start
            memory = program_memory(node.pid)
        finally:
            downloader.stop()
        node.delete([varnholt_id], [folder])
        subprocess.run(["rm", "-rf", str(downloader.folder)], check=False)
        # The node's own clock stops when the downloader reports its end, which comes after Seeding.
        return {"seconds": seconds, "first": first, "transfer": transfer, "cpu": cpu, "peak": peak, "memory": memory}

    def seed_aria2c(self, tracker, round_index, torrent, sizes, timeout):
        downloader = self.waiting_downloader(tracker, round_index, "aria2c", torrent)
        try:
            start = time.monotonic()
            seeder = Seeder([torrent], "--check-integrity=true")
            peak = PeakMemory(seeder.process.pid)
            try:
                transfer, first = downloader.finish(timeout)
                seconds = time.monotonic() - start
                first -= transfer - seconds  # from aria2c's exec, not from the downloader's own start
                cpu = cpu_seconds([seeder.process.pid])
            finally:
                peak_mib = peak.stop()
                seeder.stop()
        finally:
            downloader.stop()
            subprocess.run(["rm", "-rf", str(downloader.folder)], check=False)
        return {"seconds": seconds, "first": first, "transfer": transfer, "cpu": cpu, "peak": peak_mib}

    def waiting_downloader(self, tracker, round_index, seeder, torrent):
        """A libtorrent downloader that has announced itself to the round's tracker."""
        downloader = LibtorrentDownloader(self.tmp / f"seed-dl-{seeder}{round_index}", [torrent])
        downloader.go()
        try:
            tracker.wait_for(1, "the downloader", timeout=60)
        except RuntimeError:
            downloader.stop()
            raise
        return downloader

    def seeding(self, torrent, sizes):
        def one_round(seed, round_index, timeout):
            tracker = self.round_tracker([torrent])
            try:
                return seed(tracker, round_index, torrent, sizes, timeout)
            finally:
                self.end_round(1)
        self.alternate("seed", {"velk": self.seed_velk, "aria2c": self.seed_aria2c}, sizes, one_round)

    @staticmethod
    def print_round(case, round_index, name, result, total):
        first = "" if result["first"] != result["first"] else f"  1st {result['first']:.2f} s"
        transfer = f"  downloader's own time {result['transfer']:.2f} s" if "transfer" in result else ""
        memory = f"; {describe_memory(result['memory'])}" if "memory" in result else ""
        print(f"  {case} round {round_index + 1} {name:10} {result['seconds']:7.2f} s  "
              f"{total / result['seconds'] / 1e6:7.1f} MB/s{first}{transfer}  CPU {result['cpu']:.2f} s  "
              f"peak RSS {result['peak']:.1f} MiB{memory}  load {result['load']}", flush=True)

    def report(self):
        print()
        print("Median (min..max) over the rounds; velk/peer is taken round by round; CPU s: user+system seconds "
              "of the whole downloader (seed: of the seeder) over the timed span; peak: the largest summed RSS "
              "seen during a round (velk: its process and its window's WebKit helpers).")
        header = ("case", "program", "seconds", "MB/s", "velk/peer time", "1st piece s", "CPU s", "velk/peer CPU",
                  "peak MiB", "load 1m")
        rows = []
        velk = {case: rounds for case, name, rounds, _ in self.results if name == "velk"}
        for case, name, rounds, total in self.results:
            ours = velk[case]
            ratio_time = ratio_cpu = "-"
            if name != "velk":
                ratio_time = spread([a["seconds"] / b["seconds"] for a, b in zip(ours, rounds)], "{:.2f}")
                ratio_cpu = spread([a["cpu"] / b["cpu"] if b["cpu"] else float("nan") for a, b in zip(ours, rounds)],
                                   "{:.2f}")
            rows.append((case, name, spread([r["seconds"] for r in rounds], "{:.2f}"),
                         spread([total / r["seconds"] / 1e6 for r in rounds], "{:.0f}"), ratio_time,
                         spread([r["first"] for r in rounds], "{:.2f}"), spread([r["cpu"] for r in rounds], "{:.2f}"),
                         ratio_cpu, spread([r["peak"] for r in rounds], "{:.0f}"),
                         load_spread([r["load"] for r in rounds])))
        widths = [max(len(row[i]) for row in (header, *rows)) for i in range(len(header))]
        for row in (header, *rows):
            print("  ".join(cell.ljust(widths[i]) if i < 2 else cell.rjust(widths[i]) for i, cell in enumerate(row)))
        print("seed: the node's time (and its 1st piece) runs from its pin (its check of the file's pieces "
              "included) to the downloader's end, aria2c's from its exec (--check-integrity) to the same end.")


def benchmark(args, tmp, stack):
    bench = Benchmark(args, tmp, stack)
    mib = 1024 * 1024
    bench.node_side()  # first, so that what each round pushes on the stack comes after it
    if {"one", "seed"} & set(args.cases):
        print(f"making one file of {args.size_mib} MiB and its torrent ...", flush=True)
        one = make_files(tmp / "one", {"one.bin": args.size_mib * mib}, bench.announce)
    if "one" in args.cases:
        print(f"one: {args.size_mib} MiB from one aria2c seeder", flush=True)
        bench.downloads("one", one, {"one.bin": args.size_mib * mib})
    if "many" in args.cases:
        sizes = {f"m{index:03}.bin": args.each_mib * mib for index in range(args.count)}
        print(f"making {args.count} files of {args.each_mib} MiB and their torrents ...", flush=True)
        many = make_files(tmp / "many", sizes, bench.announce)
        print(f"many: {args.count} torrents of {args.each_mib} MiB at once from one aria2c seeder", flush=True)
        bench.downloads("many", many, sizes)
    if "seed" in args.cases:
        print(f"seed: {args.size_mib} MiB seeded to one python3-libtorrent downloader", flush=True)
        bench.seeding(one[0], {"one.bin": args.size_mib * mib})
    bench.report()
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=lambda text: [part for part in text.split(",") if part],
                        default=["one", "many", "seed"], help="which cases, comma-separated (default one,many,seed)")
    parser.add_argument("--size-mib", type=int, default=1024, help="the file of 'one' and 'seed' (default 1024)")
    parser.add_argument("--count", type=int, default=100, help="torrents of 'many' (default 100)")
    parser.add_argument("--each-mib", type=int, default=4, help="size of each torrent of 'many' (default 4)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each program (default 3)")
    args = parser.parse_args()
    unknown = set(args.cases) - {"one", "many", "seed"}
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")
    return run_benchmark(benchmark, args, tools=("aria2c", "opentracker", "mktorrent", "Xvfb"))


if __name__ == "__main__":
    sys.exit(main())
