#!/usr/bin/python3
"""Download of one large torrent over loopback from one aria2c seeder: the node against
python3-libtorrent with its default settings, same seeder, same run.

The node (`build/velk run` under a private Xvfb, devhub as its hub) pins the resource through its
API; python3-libtorrent adds the same magnet link in a fresh session. Both reach the seeder through
the magnet link's `x.pe` peer only (no tracker in the link). Runs alternate node / python, each into
a fresh download folder. A run is timed from the pin request (or add_torrent) until the node shows
"Seeding" (or libtorrent's is_seeding); the first progress is the first verified piece. The node
updates its status every 100 ms and this script polls every 20 ms, so short times carry ~0.1 s of
granularity. aria2c has no uTP: libtorrent tries uTP first and falls back to TCP after a few
seconds, and both downloaders pay that with their defaults; the time to first progress shows it.

    /usr/bin/python3 bench/torrent_download_bench.py [--size-mib 1024] [--runs 3]
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from velk_harness import (Devhub, Node, Swarm, TempDir, Xvfb, clean_env, compact, default_save_state,  # noqa: E402
                          free_port, request)

TEST_PHRASE = "test test test test test test test test test test test junk"
FILE_NAME = "bench.bin"
CHUNK = 16 * 1024 * 1024
POLL = 0.02
TARGET_RATIO = 1.0


def random_bytes(size):
    data = bytearray(size)
    for offset in range(0, size, CHUNK):
        end = min(offset + CHUNK, size)
        data[offset:end] = os.urandom(end - offset)
    return data


class NodeSide:
    """A node against devhub, one resource per run (same magnet link, its own namespace so its own
    folder); the previous run's resource is deleted with its files before the next pin."""

    def __init__(self, tmp, display, magnet, runs, size):
        self.tmp = tmp
        self.devhub = Devhub()
        self.devhub.add_resources([
            {"category": "Model", "varnholt_id": f"dl-{run}", "namespace": f"bench{run}", "name": FILE_NAME,
             "torrent": magnet, "size": size, "time_published": 1700000000000, "tags": ["gguf"]}
            for run in range(runs)])
        self.runtime = tmp / "runtime"
        (self.runtime / ".keys").mkdir(parents=True, mode=0o700)
        (self.runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
        self.port = free_port()
        (self.runtime / "save.sdb").write_text(compact(default_save_state(
            config={"network": {"host": "127.0.0.1", "port": self.port}})))
        env = clean_env(DISPLAY=display, HOME=str(tmp), VELK_HUB_URL=self.devhub.url,
                        XDG_STATE_HOME=str(tmp / "state"))
        self.node = Node(self.runtime, display, env=env)
        deadline = time.monotonic() + 30
        while not self.ping():
            if time.monotonic() > deadline or self.node.process.poll() is not None:
                raise RuntimeError("the node did not come up:\n" + self.node.output()[-3000:])
            time.sleep(0.05)

    def ping(self):
        try:
            return request(self.port, "GET", "/api/ping").status == 200
        except OSError:
            return False

    def resource(self, varnholt_id):
        for item in json.loads(request(self.port, "GET", "/api/get_pinned_resources").body):
            if item["varnholt_id"] == varnholt_id:
                return item
        return None

    def download(self, run, timeout):
        varnholt_id = f"dl-{run}"
        folder = self.runtime / "resources" / f"bench{run}-{FILE_NAME}"
        if folder.exists():
            raise RuntimeError(f"{folder} is not fresh")
        first = None
        start = time.monotonic()
        reply = request(self.port, "GET", f"/api/node_add_resource/{varnholt_id}")
        if (reply.status, reply.body) != (200, b"OK"):
            raise RuntimeError(f"pin failed: {reply.status} {reply.body!r}")
        while True:
            item = self.resource(varnholt_id)
            now = time.monotonic()
            if item and first is None and item["download_progress"] not in ("0.00%", "N/A"):
                first = now - start
            if item and item["status"] == "Seeding":
                total = now - start
                break
            if now - start > timeout:
                raise RuntimeError(f"node run {run} did not finish; last {item}\n{self.node.output()[-2000:]}")
            time.sleep(POLL)
        size = (folder / FILE_NAME).stat().st_size
        # The next run must not share the torrent (a duplicate) nor the disk space.
        request(self.port, "GET", f"/api/node_delete_resource/{varnholt_id}")
        deadline = time.monotonic() + 60
        while (folder / FILE_NAME).exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        return total, first if first is not None else total, size

    def stop(self):
        self.node.stop()
        self.devhub.stop()


def python_download(lt, magnet, folder, timeout):
    """A fresh session with libtorrent's defaults; only the listening address is our own loopback
    port (the default 6881 may be taken on a shared machine)."""
    session = lt.session({"listen_interfaces": "127.0.0.1:0"})
    try:
        params = lt.parse_magnet_uri(magnet)
        params.save_path = str(folder)
        first = None
        start = time.monotonic()
        handle = session.add_torrent(params)
        while True:
            status = handle.status()
            now = time.monotonic()
            if first is None and status.total_wanted_done > 0:
                first = now - start
            if status.is_seeding:
                total = now - start
                break
            if now - start > timeout:
                raise RuntimeError(f"python run did not finish: {status.state} {status.progress:.3f}")
            time.sleep(POLL)
        size = (folder / FILE_NAME).stat().st_size
        session.remove_torrent(handle)
        return total, first if first is not None else total, size
    finally:
        del session


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    import libtorrent as lt

    size = args.size_mib * 1024 * 1024
    timeout = max(120.0, size / (5 * 1024 * 1024))
    tmp = TempDir()
    display = swarm = node = None
    results = {"node": [], "python": []}
    try:
        print(f"making {args.size_mib} MiB of random data and its torrent ...", flush=True)
        data = random_bytes(size)
        swarm = Swarm(tmp.path / "swarm", {FILE_NAME: data})
        del data
        swarm.wait_until_seeded(timeout=300)
        magnet = swarm.magnet(FILE_NAME)
        display = Xvfb()
        node = NodeSide(tmp.path, display.display, magnet, args.runs, size)
        for run in range(args.runs):
            total, first, got = node.download(run, timeout)
            assert got == size, f"node got {got} bytes"
            results["node"].append((total, first))
            print(f"run {run + 1} node   {total:7.2f} s  {size / total / 1e6:8.1f} MB/s  first progress {first:5.2f} s",
                  flush=True)
            folder = tmp.path / f"python{run}"
            folder.mkdir()
            total, first, got = python_download(lt, magnet, folder, timeout)
            assert got == size, f"python got {got} bytes"
            shutil.rmtree(folder)
            results["python"].append((total, first))
            print(f"run {run + 1} python {total:7.2f} s  {size / total / 1e6:8.1f} MB/s  first progress {first:5.2f} s",
                  flush=True)
    finally:
        for part in (node, swarm, display):
            if part is not None:
                part.stop()
        tmp.cleanup()

    print()
    print(f"{args.size_mib} MiB over loopback from one aria2c seeder (magnet with x.pe), {args.runs} runs each")
    # "after 1st" is the rate from the first verified piece to the end: the transfer alone.
    print(f"{'run':>4} {'node MB/s':>10} {'python MB/s':>12} {'node 1st s':>11} {'python 1st s':>13} "
          f"{'node after 1st':>15} {'python after 1st':>17}")

    def rate(total, first):
        return size / max(total - first, 1e-3) / 1e6

    for run in range(args.runs):
        (nt, nf), (pt, pf) = results["node"][run], results["python"][run]
        print(f"{run + 1:>4} {size / nt / 1e6:>10.1f} {size / pt / 1e6:>12.1f} {nf:>11.2f} {pf:>13.2f} "
              f"{rate(nt, nf):>15.1f} {rate(pt, pf):>17.1f}")
    node_time = statistics.median(t for t, _ in results["node"])
    python_time = statistics.median(t for t, _ in results["python"])
    print(f"{'med':>4} {size / node_time / 1e6:>10.1f} {size / python_time / 1e6:>12.1f} "
          f"{statistics.median(f for _, f in results['node']):>11.2f} "
          f"{statistics.median(f for _, f in results['python']):>13.2f} "
          f"{statistics.median(rate(*r) for r in results['node']):>15.1f} "
          f"{statistics.median(rate(*r) for r in results['python']):>17.1f}")
    ratio = node_time / python_time
    verdict = "met" if ratio <= TARGET_RATIO else "NOT met"
    print(f"median time node {node_time:.2f} s, python {python_time:.2f} s; ratio node/python {ratio:.3f} "
          f"(target <= {TARGET_RATIO}: {verdict})")
    print("time to first progress includes libtorrent's uTP attempt against aria2c (no uTP) on both sides")


if __name__ == "__main__":
    main()
