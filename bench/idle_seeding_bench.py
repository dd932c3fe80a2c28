#!/usr/bin/python3
"""Idle cost of seeding: CPU and whole-program memory of the node beside transmission-daemon and
libtorrent alone, with 0 and 100 seeding torrents, in alternating rounds.

Makes `--torrents` files of 256 KiB of random bytes and their torrents (announcing to a loopback
opentracker that runs throughout). For each torrent count (0, then `--torrents`) and each round,
the three programs run one after the other, never beside each other (so none sees another as a
peer), each started afresh and stopped after its measurement:
- velk: `build/velk run` under a private Xvfb, devhub as its hub, on a save.sdb that pins one
  resource per torrent (its torrent file on devhub) whose file already lies in its folder
  (`resources/<namespace>-<name>/<name>`); measured once all show "Seeding" and its window has
  loaded its page;
- libtorrent alone: python3-libtorrent with the node's session settings, reading every torrent's
  statistics once a second as the node's analytics do: the floor of any node on libtorrent;
- transmission-daemon: DHT and PEX on, LSD and port forwarding off, as the node has them.
After `--settle` seconds each is measured over `--seconds`: its CPU share of one core (utime+stime
from /proc, of the whole program: for velk its process and the window's WebKit helpers, its own
process apart) and its whole memory at the end (RSS summed over its processes, PSS, and its own
process's RSS and anonymous memory from /proc/PID/smaps_rollup). Every figure is printed as median
(min..max) over the rounds with the range of the 1-minute load during them; velk's busiest threads
of the last round are listed.

    /usr/bin/python3 bench/idle_seeding_bench.py [--seconds 60] [--torrents 100] [--rounds 3] [--settle 5]
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True
from bench_support import (Tracker, cpu_seconds, load_average, load_spread, make_files, memory_columns,  # noqa: E402
                           program_cpu_seconds, program_memory, run_benchmark, spread, start_node, wait_for_window)
from velk_harness import Devhub, free_port, request, resource, wait_until  # noqa: E402

NAMESPACE = "idle"
FILE_SIZE = 256 * 1024


def thread_cpu_seconds(pid):
    """CPU seconds of each live thread to the nanosecond (schedstat), by thread name and id."""
    totals = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            on_cpu_ns = int((task / "schedstat").read_text().split()[0])
        except OSError:
            continue
        totals[f"{name}/{task.name}"] = on_cpu_ns / 1e9
    return totals


def measure(pid, seconds):
    """CPU share of one core over the window (the whole program and its own process), its memory
    at the end, and the busiest threads of its own process."""
    start_wall, start_cpu = time.monotonic(), program_cpu_seconds(pid)
    start_own, start_threads = cpu_seconds([pid]), thread_cpu_seconds(pid)
    time.sleep(seconds)
    wall = time.monotonic() - start_wall
    cpu, own = program_cpu_seconds(pid) - start_cpu, cpu_seconds([pid]) - start_own
    by_thread = {name: used - start_threads.get(name, 0) for name, used in thread_cpu_seconds(pid).items()}
    busiest = sorted(((used, name) for name, used in by_thread.items() if used > 0), reverse=True)[:8]
    return {"cpu_percent": 100 * cpu / wall, "own_cpu_percent": 100 * own / wall, "memory": program_memory(pid),
            "load": load_average(), "busiest": ", ".join(f"{name} {1000 * used:.1f} ms" for used, name in busiest)}


class Velk:
    name = "velk"

    def __init__(self, tmp, source, torrents):
        self.tmp, self.source, self.torrents = tmp, source, torrents
        self.devhub = Devhub()
        self.urls = {path.name[:-len(".torrent")]: self.devhub.put_file(path.name, path.read_bytes())
                     for path in torrents}
        self.runs = 0

    def run(self, count, seconds, settle):
        self.runs += 1
        folder = self.tmp / f"velk{self.runs}"
        names = list(self.urls)[:count]
        resources = []
        for index, name in enumerate(names):
            place = folder / "runtime" / "resources" / f"{NAMESPACE}-{name}"
            place.mkdir(parents=True)
            os.link(self.source / name, place / name)
            resources.append(resource(namespace=NAMESPACE, name=name, varnholt_id=f"idle-{name}",
                                      torrent=self.urls[name], torrent_id=index, size=FILE_SIZE, status="Pending",
                                      download_progress="0.00%", downloaded_bytes=0, uploaded_bytes=0))
        stack = []
        try:
            node, port = start_node(folder, stack, env={"VELK_HUB_URL": self.devhub.url}, resources=resources)

            def all_seeding():
                items = json.loads(request(port, "GET", "/api/get_pinned_resources").body)
                return len(items) == count and all(i["status"] == "Seeding" for i in items)
            if not wait_until(all_seeding, timeout=180, poll=0.5):
                raise RuntimeError("not all resources reached Seeding:\n" + node.output()[-3000:])
            wait_for_window(node.process.pid)
            time.sleep(settle)
            return measure(node.process.pid, seconds)
        finally:
            while stack:
                stack.pop()()

    def stop(self):
        self.devhub.stop()


# The engine alone, with the node's session settings and its once-a-second statistics read.
ENGINE_ALONE = r"""
import sys, time
import libtorrent as lt
source, torrent_files = sys.argv[1], sys.argv[2:]
session = lt.session({
    "listen_interfaces": "0.0.0.0:0", "enable_incoming_tcp": False, "enable_incoming_utp": False,
    "enable_upnp": False, "enable_natpmp": False, "enable_lsd": False, "enable_dht": True,
    "allow_multiple_connections_per_ip": True, "alert_mask": lt.alert.category_t.storage_notification})
for path in torrent_files:
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(path)
    params.save_path = source
    params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    session.add_torrent(params)
while True:
    states = session.get_torrent_status(lambda status: True, 0)
    seeding = sum(1 for status in states if status.is_seeding)
    print(seeding, flush=True)
    time.sleep(1)
"""


class Libtorrent:
    name = "libtorrent alone"

    def __init__(self, source, torrents):
        self.source, self.torrents = source, torrents

    def run(self, count, seconds, settle):
        process = subprocess.Popen(["/usr/bin/python3", "-c", ENGINE_ALONE, str(self.source),
                                    *[str(path) for path in self.torrents[:count]]],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            started = time.monotonic()
            while True:
                line = process.stdout.readline()
                if not line:
                    raise RuntimeError("python3-libtorrent ended early")
                if line.strip() == str(count):
                    break
                if time.monotonic() - started > 180:
                    raise RuntimeError("python3-libtorrent did not seed every torrent")
            threading.Thread(target=process.stdout.read, daemon=True).start()
            time.sleep(settle)
            return measure(process.pid, seconds)
        finally:
            process.kill()
            process.wait(10)

    def stop(self):
        pass


class TransmissionRpc:
    def __init__(self, port):
        self.url = f"http://127.0.0.1:{port}/transmission/rpc"
        self.session_id = ""

    def call(self, method, arguments):
        body = json.dumps({"method": method, "arguments": arguments}).encode()
        for _ in range(3):
            req = urllib.request.Request(self.url, data=body, headers={
                "X-Transmission-Session-Id": self.session_id, "Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=20) as reply:
                    answer = json.loads(reply.read())
                if answer.get("result") != "success":
                    raise RuntimeError(f"{method}: {answer}")
                return answer["arguments"]
            except urllib.error.HTTPError as error:
                if error.code != 409:
                    raise
                self.session_id = error.headers["X-Transmission-Session-Id"]
        raise RuntimeError("transmission kept refusing the session id")


class Transmission:
    name = "transmission-daemon"

    def __init__(self, tmp, source, torrents):
        self.tmp, self.source, self.torrents = tmp, source, torrents
        self.runs = 0

    def run(self, count, seconds, settle):
        self.runs += 1
        config = self.tmp / f"transmission{self.runs}"
        config.mkdir()
        rpc_port = free_port()
        settings = {
            "rpc-enabled": True, "rpc-bind-address": "127.0.0.1", "rpc-port": rpc_port,
            "rpc-authentication-required": False, "rpc-whitelist-enabled": False, "rpc-host-whitelist-enabled": False,
            "peer-port": free_port(), "peer-port-random-on-start": False, "port-forwarding-enabled": False,
            "bind-address-ipv4": "0.0.0.0",
            # As the node: DHT and PEX on, local peer discovery and port forwarding off; uTP on (the node
            # accepts no uTP but dials it; transmission has one switch for both).
            "dht-enabled": True, "pex-enabled": True, "lpd-enabled": False, "utp-enabled": True,
            "download-dir": str(self.source), "incomplete-dir-enabled": False, "watch-dir-enabled": False,
            "start-added-torrents": True, "ratio-limit-enabled": False, "idle-seeding-limit-enabled": False,
            "speed-limit-up-enabled": False, "speed-limit-down-enabled": False, "message-level": 1,
        }
        (config / "settings.json").write_text(json.dumps(settings, indent=1))
        output = config / "transmission.out"
        with open(output, "wb") as log:
            process = subprocess.Popen(["transmission-daemon", "-f", "-g", str(config)], stdout=log,
                                       stderr=subprocess.STDOUT)
        try:
            rpc = TransmissionRpc(rpc_port)

            def up():
                try:
                    rpc.call("session-get", {})
                    return True
                except (OSError, RuntimeError):
                    return False
            if not wait_until(up, timeout=30, poll=0.2):
                raise RuntimeError("transmission-daemon did not answer: " + output.read_text()[-2000:])
            for path in self.torrents[:count]:
                rpc.call("torrent-add", {"metainfo": base64.b64encode(path.read_bytes()).decode(),
                                         "download-dir": str(self.source)})

            def all_seeding():
                items = rpc.call("torrent-get", {"fields": ["status", "percentDone"]})["torrents"]
                return len(items) == count and all(i["status"] == 6 and i["percentDone"] == 1 for i in items)
            if not wait_until(all_seeding, timeout=180, poll=0.5):
                raise RuntimeError("transmission did not seed every torrent")
            time.sleep(settle)
            return measure(process.pid, seconds)
        finally:
            process.terminate()
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(5)

    def stop(self):
        pass


def benchmark(args, tmp, stack):
    tracker_port = free_port()
    names = {f"f{index:03}.bin": FILE_SIZE for index in range(args.torrents)}
    torrents = make_files(tmp / "source", names, f"http://127.0.0.1:{tracker_port}/announce")
    source = tmp / "source"
    tracker = Tracker(tmp / "tracker", tracker_port, torrents)
    tracker.start()
    stack.append(tracker.stop)
    velk = Velk(tmp, source, torrents)
    stack.append(velk.stop)
    programs = [velk, Libtorrent(source, torrents), Transmission(tmp, source, torrents)]
    results = {}
    for count in (0, args.torrents):
        for round_index in range(args.rounds):
            for program in programs:
                result = program.run(count, args.seconds, args.settle)
                results.setdefault((count, program.name), []).append(result)
                memory = result["memory"]
                print(f"  {count} torrents, round {round_index + 1}, {program.name:20} CPU {result['cpu_percent']:6.2f} % "
                      f"(own process {result['own_cpu_percent']:.2f} %)  whole RSS {memory['rss']:.1f} MiB, "
                      f"own RSS {memory['own_rss']:.1f}, own anon {memory['own_anon']:.1f}  load {result['load']}",
                      flush=True)

    print()
    print(f"Idle seeding, {args.seconds:g} s windows after {args.settle:g} s of settling, torrents of "
          f"{FILE_SIZE // 1024} KiB; median (min..max) over {args.rounds} round(s), the programs alternating.")
    print("CPU % is of one core, of the whole program (velk: its process and the window's WebKit helpers); "
          "own = the program's own process. Memory in MiB at the window's end.")
    for (count, name), rounds in results.items():
        loads = [r["load"] for r in rounds]
        print(f"{count:>4} torrents  {name:20} CPU {spread([r['cpu_percent'] for r in rounds], '{:.2f}')} %, own "
              f"{spread([r['own_cpu_percent'] for r in rounds], '{:.2f}')} %; {load_spread(loads)}")
        print(f"{'':>15}{memory_columns(name, [r['memory'] for r in rounds], loads)}")
    for count in (0, args.torrents):
        ours = results[(count, "velk")]
        for other in ("libtorrent alone", "transmission-daemon"):
            theirs = results[(count, other)]
            extra = [a["cpu_percent"] - b["cpu_percent"] for a, b in zip(ours, theirs)]
            ratio = [a["memory"]["rss"] / b["memory"]["rss"] for a, b in zip(ours, theirs)]
            print(f"{count:>4} torrents  velk - {other}: CPU {spread(extra, '{:+.2f}')} % of a core; whole RSS "
                  f"velk/{other} {spread(ratio, '{:.1f}')}; {load_spread([r['load'] for r in ours + theirs])}")
    print(f"velk's busiest threads, last round with {args.torrents} torrents: "
          f"{results[(args.torrents, 'velk')][-1]['busiest']}")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60, help="measuring window (default 60)")
    parser.add_argument("--torrents", type=int, default=100, help="the torrent count beside 0 (default 100)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each program at each count (default 3)")
    parser.add_argument("--settle", type=float, default=5, help="seconds between seeding and measuring (default 5)")
    args = parser.parse_args()
    return run_benchmark(benchmark, args, tools=("transmission-daemon", "opentracker", "mktorrent", "Xvfb"))


if __name__ == "__main__":
    sys.exit(main())
