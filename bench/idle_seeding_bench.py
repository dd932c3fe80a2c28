#!/usr/bin/python3
"""Idle cost of seeding 100 small torrents: the node against transmission-daemon.

Makes 100 files of random bytes and their torrents (announcing to a loopback opentracker). The node
(`build/velk run` under a private Xvfb, devhub as its hub) pins 100 resources whose files already lie
in their download folders (`<runtime>/resources/<namespace>-<name>/<name>`); once all show "Seeding"
the script samples the node process's CPU time (utime+stime of /proc/<pid>/stat, all its threads)
over the measuring window and its resident memory (VmRSS). Only the velk process itself is measured:
the WebKit helper processes that its window starts are left out. Its RSS before pinning is shown
too, so the share of the torrents can be told from the window's. Then the engine alone
(python3-libtorrent with the node's session settings, reading every torrent's statistics once a
second as the node's analytics do) seeds the same files: the floor of any node on libtorrent, so the
node's own overhead shows beside it. Then transmission-daemon (run one
after the other, never beside the node, so neither sees the other as a peer) seeds the same 100
files with DHT and PEX on, LSD and port forwarding off, as the node has them, and is measured the
same way.

    /usr/bin/python3 bench/idle_seeding_bench.py [--seconds 60] [--torrents 100]
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from velk_harness import (Devhub, Node, TempDir, Xvfb, clean_env, compact, default_save_state, free_port,  # noqa: E402
                          info_hash, request, wait_until)

TEST_PHRASE = "test test test test test test test test test test test junk"
NAMESPACE = "idle"
FILE_SIZE = 256 * 1024
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of the whole process (every thread; children not counted)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def status_field(pid, name):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].strip()
    return "?"


def rss_mib(pid):
    return int(status_field(pid, "VmRSS").split()[0]) / 1024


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
    """CPU share of one core over the window, peak VmRSS seen, thread count, the busiest threads."""
    start_wall, start_cpu, start_threads = time.monotonic(), cpu_seconds(pid), thread_cpu_seconds(pid)
    peak = rss_mib(pid)
    while time.monotonic() - start_wall < seconds:
        time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - start_wall))))
        peak = max(peak, rss_mib(pid))
    wall, cpu = time.monotonic() - start_wall, cpu_seconds(pid) - start_cpu
    by_thread = {name: used - start_threads.get(name, 0) for name, used in thread_cpu_seconds(pid).items()}
    busiest = sorted(((used, name) for name, used in by_thread.items() if used > 0), reverse=True)[:8]
    return {"cpu_percent": 100 * cpu / wall, "cpu_seconds": cpu, "rss_mib": rss_mib(pid), "peak_rss_mib": peak,
            "threads": status_field(pid, "Threads"),
            "busiest_threads": ", ".join(f"{name} {1000 * used:.1f} ms" for used, name in busiest)}


class Tracker:
    def __init__(self, directory, hashes, port):
        self.port = port
        (directory / "whitelist.txt").write_text("".join(h + "\n" for h in hashes))
        self.process = subprocess.Popen(
            ["opentracker", "-i", "127.0.0.1", "-p", str(self.port), "-P", str(free_port()), "-d", str(directory),
             "-w", "whitelist.txt"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def make_torrents(tmp, count, announce):
    """Files in the node's folder layout, and their torrents as bytes."""
    torrents = {}
    source = tmp / "source"
    source.mkdir()
    for index in range(count):
        name = f"f{index:03}.bin"
        path = source / name
        path.write_bytes(os.urandom(FILE_SIZE))
        out = source / f"{name}.torrent"
        subprocess.run(["mktorrent", "-a", announce, "-o", str(out), str(path)], check=True, capture_output=True)
        torrents[name] = out.read_bytes()
    return source, torrents


def place_files(source, runtime, names):
    for name in names:
        folder = runtime / "resources" / f"{NAMESPACE}-{name}"
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source / name, folder / name)


def run_node(tmp, display, source, torrents, seconds):
    devhub = Devhub()
    node = None
    try:
        descriptions = []
        for name, torrent in torrents.items():
            url = devhub.put_file(f"{name}.torrent", torrent)
            descriptions.append({"category": "Model", "varnholt_id": f"idle-{name}", "namespace": NAMESPACE,
                                 "name": name, "torrent": url, "size": FILE_SIZE, "time_published": 1700000000000,
                                 "tags": ["gguf"]})
        devhub.add_resources(descriptions)
        runtime = tmp / "runtime"
        (runtime / ".keys").mkdir(parents=True, mode=0o700)
        (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
        place_files(source, runtime, torrents)
        port = free_port()
        (runtime / "save.sdb").write_text(compact(default_save_state(
            config={"network": {"host": "127.0.0.1", "port": port}})))
        env = clean_env(DISPLAY=display, HOME=str(tmp), VELK_HUB_URL=devhub.url, XDG_STATE_HOME=str(tmp / "state"))
        node = Node(runtime, display, env=env)

        def ping():
            try:
                return request(port, "GET", "/api/ping").status == 200
            except OSError:
                return False
        if not wait_until(ping, timeout=30):
            raise RuntimeError("the node did not come up:\n" + node.output()[-3000:])
        time.sleep(3)  # the window's start-up settles
        pid = node.process.pid
        before = rss_mib(pid)
        for item in descriptions:
            reply = request(port, "GET", f"/api/node_add_resource/{item['varnholt_id']}")
            if (reply.status, reply.body) != (200, b"OK"):
                raise RuntimeError(f"pin of {item['varnholt_id']} failed: {reply.status} {reply.body!r}")

        def all_seeding():
            items = json.loads(request(port, "GET", "/api/get_pinned_resources").body)
            return len(items) == len(descriptions) and all(i["status"] == "Seeding" for i in items)
        started = time.monotonic()
        if not wait_until(all_seeding, timeout=180, poll=0.5):
            raise RuntimeError("not all resources reached Seeding:\n" + node.output()[-3000:])
        print(f"node: {len(descriptions)} resources Seeding after {time.monotonic() - started:.1f} s; "
              f"measuring {seconds} s ...", flush=True)
        time.sleep(5)  # the first announces and the DHT start-up pass
        result = measure(pid, seconds)
        result["rss_before_pins_mib"] = before
        return result
    finally:
        if node is not None:
            node.stop()
        devhub.stop()


# The engine alone, with the node's session settings and its once-a-second statistics read: the
# floor that any node built on libtorrent pays for the same torrents.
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


def run_engine_alone(source, torrents, seconds):
    files = [str(source / f"{name}.torrent") for name in torrents]
    process = subprocess.Popen(["/usr/bin/python3", "-c", ENGINE_ALONE, str(source), *files],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        started = time.monotonic()
        while True:
            line = process.stdout.readline()
            if not line:
                raise RuntimeError("python3-libtorrent ended early")
            if line.strip() == str(len(torrents)):
                break
            if time.monotonic() - started > 180:
                raise RuntimeError("python3-libtorrent did not seed every torrent")
        print(f"libtorrent alone: {len(torrents)} torrents seeding after {time.monotonic() - started:.1f} s; "
              f"measuring {seconds} s ...", flush=True)
        threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()
        time.sleep(5)
        result = measure(process.pid, seconds)
        result["rss_before_pins_mib"] = float("nan")
        return result
    finally:
        process.kill()
        process.wait(10)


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


def run_transmission(tmp, source, torrents, seconds):
    config = tmp / "transmission"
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
        "download-dir": str(source), "incomplete-dir-enabled": False, "watch-dir-enabled": False,
        "start-added-torrents": True, "ratio-limit-enabled": False, "idle-seeding-limit-enabled": False,
        "speed-limit-up-enabled": False, "speed-limit-down-enabled": False, "message-level": 1,
    }
    (config / "settings.json").write_text(json.dumps(settings, indent=1))
    log = open(tmp / "transmission.out", "wb")
    process = subprocess.Popen(["transmission-daemon", "-f", "-g", str(config)], stdout=log, stderr=subprocess.STDOUT)
    try:
        rpc = TransmissionRpc(rpc_port)

        def up():
            try:
                rpc.call("session-get", {})
                return True
            except (OSError, RuntimeError):
                return False
        if not wait_until(up, timeout=30, poll=0.2):
            raise RuntimeError("transmission-daemon did not answer: " + (tmp / "transmission.out").read_text()[-2000:])
        pid = process.pid
        before = rss_mib(pid)
        for torrent in torrents.values():
            rpc.call("torrent-add", {"metainfo": base64.b64encode(torrent).decode(), "download-dir": str(source)})

        def all_seeding():
            items = rpc.call("torrent-get", {"fields": ["status", "percentDone"]})["torrents"]
            return len(items) == len(torrents) and all(i["status"] == 6 and i["percentDone"] == 1 for i in items)
        started = time.monotonic()
        if not wait_until(all_seeding, timeout=180, poll=0.5):
            raise RuntimeError("transmission did not seed every torrent")
        print(f"transmission-daemon: {len(torrents)} torrents seeding after {time.monotonic() - started:.1f} s; "
              f"measuring {seconds} s ...", flush=True)
        time.sleep(5)
        result = measure(pid, seconds)
        result["rss_before_pins_mib"] = before
        return result
    finally:
        process.terminate()
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)
        log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--torrents", type=int, default=100)
    args = parser.parse_args()

    tmp = TempDir()
    display = tracker = None
    results = {}
    try:
        announce_port = free_port()
        source, torrents = make_torrents(tmp.path, args.torrents, f"http://127.0.0.1:{announce_port}/announce")
        tracker = Tracker(source, [info_hash(t) for t in torrents.values()], announce_port)
        display = Xvfb()
        results["velk (process only)"] = run_node(tmp.path, display.display, source, torrents, args.seconds)
        display.stop()
        display = None
        results["libtorrent alone (py)"] = run_engine_alone(source, torrents, args.seconds)
        if shutil.which("transmission-daemon"):
            results["transmission-daemon"] = run_transmission(tmp.path, source, torrents, args.seconds)
        else:
            print("transmission-daemon is not installed (Debian package transmission-daemon): "
                  "only the node is measured", flush=True)
    finally:
        if display is not None:
            display.stop()
        if tracker is not None:
            tracker.stop()
        tmp.cleanup()

    print()
    print(f"idle seeding of {args.torrents} torrents of {FILE_SIZE // 1024} KiB, {args.seconds:g} s window")
    print(f"{'program':<22} {'CPU %':>7} {'CPU s':>7} {'RSS MiB':>8} {'peak MiB':>9} {'RSS before':>11} {'threads':>8}")
    for name, r in results.items():
        print(f"{name:<22} {r['cpu_percent']:>7.2f} {r['cpu_seconds']:>7.2f} {r['rss_mib']:>8.1f} "
              f"{r['peak_rss_mib']:>9.1f} {r['rss_before_pins_mib']:>11.1f} {r['threads']:>8}")
    for name, r in results.items():
        print(f"{name}: busiest threads over the window: {r['busiest_threads']}")
    print("CPU % is of one core; RSS before = before any torrent was added (for velk: with its window up)")
    if "transmission-daemon" in results:
        node, other = results["velk (process only)"], results["transmission-daemon"]
        cpu_ok = node["cpu_seconds"] <= other["cpu_seconds"]
        rss_ok = node["rss_mib"] <= other["rss_mib"]
        print(f"target (no more CPU and no more memory than transmission-daemon): CPU {'met' if cpu_ok else 'NOT met'}, "
              f"memory {'met' if rss_ok else 'NOT met'}")
    else:
        print("target (no more CPU and memory than transmission-daemon): not judged, transmission-daemon is missing")


if __name__ == "__main__":
    main()
