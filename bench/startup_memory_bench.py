"""Start-up time of `build/velk`, and its memory per pinned resource once settled, beside the
BitTorrent engine alone holding the same torrents.

Each round starts the node (under a private Xvfb) on a save.sdb with 0 and with N resources, and
beside each node python3-libtorrent alone with the node's session settings (no incoming
connections, DHT on, no UPnP, NAT-PMP or local discovery, torrents neither queued nor paused, the
node's alert mask and alert queue) adding the same magnet links, popping its alerts once a second:
what any node on this engine pays. The node and the engine run side by side, started in
alternating order from round to round; their memory does not depend on each other's.

Every magnet link names a UDP tracker of this script's own (one per program), which answers with
no peers and counts the info-hashes announced to it: a torrent announces once the engine holds
it, so when every info-hash has been announced, every resource is in the engine. From then on the
program's anonymous memory (RssAnon of /proc/PID/status) is read every 2 s; it is settled once
its samples over 10 s lie within 1 % of each other, and taken then.

Printed: the node's time from exec to the first 200 answer of /api/ping with its CPU time, its
memory at that answer (as before: the list read, the engine not yet filled), and once settled the
node's and the engine's anonymous memory and RSS. Per resource: the difference to the empty start
of the same program in the same round, divided by N; the node's own share is the node's figure
less the engine's, round by round. The window's WebKit helper processes are apart (they do not
grow with N). Min/median/max over the rounds, with the load average beside every figure.

    /usr/bin/python3 bench/startup_memory_bench.py [--resources 10000,100000] [--rounds 2]
        [--settle-limit 3600]
"""

import argparse
import hashlib
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import TEST_PHRASE, cpu_seconds, descendants, engine_alone_script  # noqa: E402
from velk_harness import BINARY, Xvfb, answers_ping, clean_env, compact, default_save_state  # noqa: E402

ENGINE_ALONE = engine_alone_script("{index:06}", r"""
print("posted", len(links), flush=True)
while True:
    session.wait_for_alert(1000)
    session.pop_alerts()
""")

SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)  # Linux's number; Python names it only lately
# The engine's own UDP socket keeps the system's default receive buffer (about 200 KB): answered as
# fast as they come, the replies to a burst of thousands of announces overflowed it (over 100,000
# drops at 30,000 torrents, /proc/net/udp), and each lost one waited for the engine's retry, which
# backs off: the last torrents took most of an hour. Paced, they arrive as the engine reads them.
REPLIES_PER_SECOND = 5000
SAMPLE_SECONDS = 2.0
SETTLE_WINDOW = 10.0
SETTLE_SPREAD = 0.01


def resource(i, tracker_port):
    """A resource of the size the hub's descriptions give (about 560 bytes in save.sdb); its
    magnet link names the tracker on `tracker_port`. Its info-hash is spread like a real one: the
    engine files its torrents in hash tables keyed by the hash's first 8 bytes, and counted ones
    (zero there) all fell into one bucket, which the engine's thread walked on every look-up."""
    name = f"model-{i:06d}-q4_k_m.gguf"
    info_hash = hashlib.sha1(f"startup-{i}".encode()).hexdigest()
    return {
        "status": "Seeding", "category": "Model", "download_progress": "100.00%",
        "downloaded_bytes": 4_368_439_584, "uploaded_bytes": 123_456_789, "namespace": f"publisher-{i % 500}",
        "name": name, "varnholt_id": f"65f1c2a9{i:016x}",
        "torrent": f"magnet:?xt=urn:btih:{info_hash}&dn={name}&tr=udp%3A%2F%2F127.0.0.1%3A{tracker_port}%2Fannounce",
        "torrent_id": 1_234_567_890_123 + i, "size": 4_368_439_584, "time_published": 1_700_000_000_000 + i,
        "tags": ["gguf", "llm", "text-generation", "quantized"],
        "is_model": True, "is_code": False, "is_dataset": False, "is_paper": False,
        "is_text_generation": False, "should_delete": False, "should_pause": False, "should_unpause": False,
    }


class AnnounceCounter:
    """A UDP tracker (BEP 15) on a loopback port that answers every announce with no peers and an
    hour's interval, and counts the distinct info-hashes announced to it."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Room for the burst of announces that follows an engine's adds.
        try:
            self.socket.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 32 << 20)
        except PermissionError:  # not root: as far as net.core.rmem_max allows
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.hashes = set()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        next_reply = time.monotonic()
        while True:
            try:
                packet, peer = self.socket.recvfrom(2048)
            except OSError:
                return
            if len(packet) < 16:
                continue
            action, transaction = struct.unpack_from(">ii", packet, 8)
            if action == 0:  # connect
                reply = struct.pack(">iiq", 0, transaction, 0x5E1F)
            elif action == 1 and len(packet) >= 98:  # announce
                self.hashes.add(packet[16:36])
                reply = struct.pack(">iiiii", 1, transaction, 3600, 0, 0)
            else:
                continue
            next_reply = max(next_reply, time.monotonic()) + 1 / REPLIES_PER_SECOND
            wait = next_reply - time.monotonic()
            if wait > 0.001:
                time.sleep(wait)
            try:
                self.socket.sendto(reply, peer)
            except OSError:
                pass

    def seen(self):
        return len(self.hashes)

    def stop(self):
        self.socket.close()


def load():
    return Path("/proc/loadavg").read_text().split()[0]


def status_kib(pid, key):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class NotSettled(RuntimeError):
    pass


class Program:
    """One running program measured by this benchmark: the node or the engine alone, with its
    own tracker; settled() follows it until every torrent is in and its memory holds still."""

    def __init__(self, name, count, process, tracker, log_path):
        self.name, self.count, self.process, self.tracker, self.log_path = name, count, process, tracker, log_path
        self.started = time.monotonic()
        self.announced_at = None
        self.samples = []
        self.result = None

    def progress(self):
        """How far it got: what a count the engine cannot take in time still tells."""
        return (f"{self.name}: {self.tracker.seen()} of {self.count} announced, anon "
                f"{status_kib(self.process.pid, 'RssAnon') / 1024:.1f} MiB, RSS "
                f"{status_kib(self.process.pid, 'VmRSS') / 1024:.1f} MiB")

    def step(self, limit):
        """One sample; gives True once the figure is taken."""
        if self.result is not None:
            return True
        if self.process.poll() is not None:
            raise RuntimeError(f"{self.name} with {self.count} ended: " + self.log_path.read_text()[-3000:])
        now = time.monotonic()
        if now - self.started > limit:
            raise NotSettled(f"{self.name} with {self.count} resources did not settle within {limit:.0f} s")
        if self.announced_at is None:
            if self.tracker.seen() < self.count:
                return False
            self.announced_at = now
        self.samples.append((now, status_kib(self.process.pid, "RssAnon")))
        window = [anon for at, anon in self.samples if at >= now - SETTLE_WINDOW - 0.5]
        if now - self.announced_at < SETTLE_WINDOW or len(window) < SETTLE_WINDOW / SAMPLE_SECONDS:
            return False
        if max(window) - min(window) > SETTLE_SPREAD * window[-1]:
            return False
        self.result = {"anon": status_kib(self.process.pid, "RssAnon"), "rss": status_kib(self.process.pid, "VmRSS"),
                       "helpers": sum(status_kib(pid, "VmRSS") for pid in descendants(self.process.pid)),
                       "in_engine": self.announced_at - self.started, "settled": now - self.started, "load": load()}
        return True


def stop(process):
    try:
        os.killpg(process.pid, 9)
    except ProcessLookupError:
        pass
    process.wait(10)


def start_node(folder, count, display):
    tracker = AnnounceCounter()
    runtime = folder / "runtime"
    (runtime / ".keys").mkdir(parents=True, mode=0o700)
    (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
    state = default_save_state(resources=[resource(i, tracker.port) for i in range(count)])
    port = state["config"]["network"]["port"]
    (runtime / "save.sdb").write_text(compact(state))
    env = clean_env(DISPLAY=display, HOME=str(folder), XDG_STATE_HOME=str(folder / "state"))
    log_path = folder / "velk.out"
    with open(log_path, "wb") as out:
        started = time.monotonic()
        process = subprocess.Popen([str(BINARY), "run", "-r", str(runtime)], env=env, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    try:
        while not answers_ping(port):
            if process.poll() is not None or time.monotonic() - started > 120:
                raise RuntimeError("the node did not come up: " + log_path.read_text())
            time.sleep(0.005)
        startup = time.monotonic() - started
        # CPU time says more than the wall clock on a busy machine.
        first = {"startup": startup, "cpu": cpu_seconds([process.pid]), "rss": status_kib(process.pid, "VmRSS"),
                 "anon": status_kib(process.pid, "RssAnon"), "load": load()}
    except BaseException:
        stop(process)
        tracker.stop()
        raise
    program = Program("velk", count, process, tracker, log_path)
    program.started = started
    return program, first


def start_engine(folder, count):
    tracker = AnnounceCounter()
    links = [resource(i, tracker.port)["torrent"] for i in range(count)]
    folder.mkdir(parents=True)
    (folder / "links.txt").write_text("\n".join(links))
    (folder / "engine").mkdir()
    log_path = folder / "engine.out"
    with open(log_path, "wb") as out:
        process = subprocess.Popen(["/usr/bin/python3", "-c", ENGINE_ALONE, str(folder / "engine"),
                                    str(folder / "links.txt")], stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    return Program("engine", count, process, tracker, log_path)


def spread(values, unit, digits=2):
    return (f"min {min(values):.{digits}f} median {statistics.median(values):.{digits}f} "
            f"max {max(values):.{digits}f} {unit}")


def run_round(base, round_number, count, display, limit):
    """The node and the engine with `count` resources side by side, until both have settled."""
    folder = base / f"r{round_number}-{count}"
    programs, first = [], None
    try:
        # Alternating: the node starts first in even rounds, the engine in odd ones.
        for which in (("node", "engine") if round_number % 2 == 0 else ("engine", "node")):
            if which == "node":
                node, first = start_node(folder / "node", count, display)
                programs.append(node)
            else:
                programs.append(start_engine(folder / "engine", count))
        try:
            while not all(program.step(limit) for program in programs):
                time.sleep(SAMPLE_SECONDS)
        except NotSettled as error:
            raise NotSettled(f"{error}; then {'; '.join(program.progress() for program in programs)}; "
                             f"load {load()}") from None
        return first, {program.name: program.result for program in programs}
    finally:
        for program in programs:
            stop(program.process)
            program.tracker.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resources", default="10000,100000")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--settle-limit", type=float, default=3600.0,
                        help="longest wait for a program to hold every torrent and settle, s")
    args = parser.parse_args()
    counts = [int(n) for n in args.resources.split(",")]

    base = Path(tempfile.mkdtemp(prefix="velk-startup-bench-"))
    xvfb = Xvfb()
    try:
        sample = compact(default_save_state(resources=[resource(i, 9) for i in range(1000)]))
        print(f"save.sdb: about {len(sample) / 1000:.0f} B per resource; settled: every info-hash announced, then "
              f"RssAnon within {SETTLE_SPREAD:.0%} over {SETTLE_WINDOW:.0f} s (sampled every {SAMPLE_SECONDS:.0f} s)",
              flush=True)
        results = {n: [] for n in [0, *counts]}
        for round_number in range(args.rounds):
            # Alternating: empty first in even rounds, last in odd ones.
            order = [0, *counts] if round_number % 2 == 0 else [*counts[::-1], 0]
            for n in order:
                first, settled = run_round(base, round_number, n, xvfb.display, args.settle_limit)
                results[n].append({"first": first, **settled})
                node, engine = settled["velk"], settled["engine"]
                print(f"round {round_number + 1} n={n}: start-up {first['startup']:.3f} s, {first['cpu']:.2f} s of CPU "
                      f"(load {first['load']}); at first answer RSS {first['rss'] / 1024:.1f} MiB, anon "
                      f"{first['anon'] / 1024:.1f} MiB; settled: velk anon {node['anon'] / 1024:.1f} MiB, RSS "
                      f"{node['rss'] / 1024:.1f} MiB (all announced after {node['in_engine']:.0f} s, settled after "
                      f"{node['settled']:.0f} s, load {node['load']}), window helpers {node['helpers'] / 1024:.1f} MiB; "
                      f"engine alone anon {engine['anon'] / 1024:.1f} MiB, RSS {engine['rss'] / 1024:.1f} MiB "
                      f"(announced after {engine['in_engine']:.0f} s, settled after {engine['settled']:.0f} s, "
                      f"load {engine['load']})", flush=True)

        print("\nsummary (load now " + load() + ")")
        empty = results[0]
        print(f"n=0: start-up {spread([r['first']['startup'] for r in empty], 's', 3)}; "
              f"CPU {spread([r['first']['cpu'] for r in empty], 's', 2)}; settled anon velk "
              f"{spread([r['velk']['anon'] / 1024 for r in empty], 'MiB', 1)}, engine alone "
              f"{spread([r['engine']['anon'] / 1024 for r in empty], 'MiB', 1)}")
        for n in counts:
            rows = results[n]
            loads = [float(r[side]["load"]) for r in rows for side in ("velk", "engine")]
            print(f"n={n}: start-up {spread([r['first']['startup'] for r in rows], 's', 3)}; "
                  f"CPU {spread([r['first']['cpu'] for r in rows], 's', 2)}; every torrent in the engine after "
                  f"{spread([r['velk']['in_engine'] for r in rows], 's', 0)} (engine alone "
                  f"{spread([r['engine']['in_engine'] for r in rows], 's', 0)}); load {min(loads):.1f}..{max(loads):.1f}")

            # Paired by round with the empty start of the same program in the same round.
            def per(side, key, stage=None):
                return [((r[side] if stage is None else r[stage])[key] - (e[side] if stage is None else e[stage])[key])
                        * 1024 / n for r, e in zip(rows, empty)]
            for what, key in (("RSS", "rss"), ("anon", "anon")):
                print(f"  at first answer: velk {what} per resource {spread(per(None, key, 'first'), 'B', 0)}")
            for what, key in (("RSS", "rss"), ("anon", "anon")):
                node, engine = per("velk", key), per("engine", key)
                print(f"  settled, {what} per resource: velk {spread(node, 'B', 0)}; engine alone "
                      f"{spread(engine, 'B', 0)}; velk's own share {spread([a - b for a, b in zip(node, engine)], 'B', 0)}")
    finally:
        xvfb.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
