"""Memory the node keeps after large replies: `/api/get_pinned_resources` with 100,000 pinned
resources (a reply of about 56 MB), fifteen times over a few connections at once, then the
resident memory of the node process (and of the whole program: the process and its window's
helper processes) against before. With --peer another build of velk runs in alternating rounds
(velk, peer, velk, peer...), each round a fresh node on the same save.sdb.

    /usr/bin/python3 bench/large_reply_memory.py [--resources 100000] [--replies 15] [--concurrency 5]
        [--rounds 2] [--binary build/velk] [--peer OTHER/velk]

Before the replies the node is left until its memory is steady (its start-up adds every resource to
the BitTorrent engine); "kept" is the memory after the replies and a pause of --settle seconds minus
the memory before them."""

import argparse
import http.client
import os
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import velk_harness  # noqa: E402  (found through the path set just above)
from velk_harness import Node, TempDir, Xvfb, clean_env, compact, default_save_state, free_port, resource  # noqa: E402

TEST_PHRASE = "test test test test test test test test test test test junk"
MIB = 1024 * 1024


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def session_pids(session):
    """Every process of the node's session: the node and its window's helper processes."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session:
            found.append(int(entry.name))
    return found


def memory(pid):
    """MiB: the node's resident memory, its anonymous part, and the whole program's."""
    whole = 0
    for other in session_pids(pid):
        try:
            whole += status_kib(other, "VmRSS")
        except OSError:
            pass
    return {"rss": status_kib(pid, "VmRSS") / 1024, "anon": status_kib(pid, "RssAnon") / 1024,
            "whole": whole / 1024}


def wait_until_steady(pid, timeout):
    """Until five samples a second apart lie within 2 MiB of each other."""
    samples = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        samples.append(memory(pid)["rss"])
        if len(samples) >= 5 and max(samples[-5:]) - min(samples[-5:]) < 2:
            return True
        time.sleep(1)
    return False


def fetch_replies(port, count, concurrency):
    """`count` GETs of the list over `concurrency` keep-alive connections; the reply sizes."""
    sizes, errors = [], []
    lock = threading.Lock()
    shares = [count // concurrency + (1 if i < count % concurrency else 0) for i in range(concurrency)]

    def run(share):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            for _ in range(share):
                connection.request("GET", "/api/get_pinned_resources", headers={"Host": f"localhost:{port}"})
                reply = connection.getresponse()
                body = reply.read()
                with lock:
                    if reply.status == 200:
                        sizes.append(len(body))
                    else:
                        errors.append(reply.status)
        except OSError as error:
            with lock:
                errors.append(str(error))
        finally:
            connection.close()

    threads = [threading.Thread(target=run, args=(share,)) for share in shares if share]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise RuntimeError(f"failed replies: {errors[:5]}")
    return sizes


def one_round(binary, args, tmp, display):
    runtime = tmp / "runtime"
    if not runtime.exists():
        (runtime / ".keys").mkdir(parents=True, mode=0o700)
        (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
    port = free_port()
    resources = [resource(namespace=f"publisher-{i % 97}", name=f"resource-name-{i}-quantised.gguf",
                          varnholt_id=f"vid-{i * 7919}", torrent=f"magnet:?xt=urn:btih:{i:040x}&dn=resource-{i}",
                          tags=["llm", "gguf", "text generation"], size=1 << 33)
                 for i in range(args.resources)]
    (runtime / "save.sdb").write_text(compact(default_save_state(
        resources=resources, config={"network": {"host": "127.0.0.1", "port": port}})))
    velk_harness.BINARY = Path(binary)
    node = Node(runtime, display, env=clean_env(DISPLAY=display, HOME=str(tmp), XDG_STATE_HOME=str(tmp / "state")))
    try:
        node.wait_until_up(port, timeout=180)
        if not wait_until_steady(node.process.pid, args.steady_timeout):
            print("  (memory never steadied; measuring anyway)", flush=True)
        before = memory(node.process.pid)
        began = time.monotonic()
        sizes = fetch_replies(port, args.replies, args.concurrency)
        elapsed = time.monotonic() - began
        right_after = memory(node.process.pid)
        time.sleep(args.settle)
        after = memory(node.process.pid)
        peak = status_kib(node.process.pid, "VmHWM") / 1024
    finally:
        node.stop()
    return {"before": before, "right_after": right_after, "after": after, "peak": peak,
            "reply_mb": statistics.median(sizes) / 1e6, "seconds": elapsed}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--resources", type=int, default=100_000)
    parser.add_argument("--replies", type=int, default=15)
    parser.add_argument("--concurrency", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--steady-timeout", type=float, default=120.0)
    parser.add_argument("--binary", default=str(velk_harness.REPO / "build" / "velk"))
    parser.add_argument("--peer", help="another velk binary to measure in alternating rounds")
    args = parser.parse_args()

    binaries = [("velk", args.binary)] + ([("peer", args.peer)] if args.peer else [])
    display = Xvfb()
    results = {name: [] for name, _ in binaries}
    try:
        for round_number in range(args.rounds):
            for name, binary in binaries:
                tmp = TempDir()
                try:
                    result = one_round(binary, args, tmp.path, display.display)
                finally:
                    tmp.cleanup()
                results[name].append(result)
                kept = result["after"]["rss"] - result["before"]["rss"]
                print(f"round {round_number + 1} {name}: {args.replies} replies of {result['reply_mb']:.1f} MB "
                      f"({args.concurrency} at a time, {result['seconds']:.1f} s); node RSS MiB before "
                      f"{result['before']['rss']:.0f} (anon {result['before']['anon']:.0f}), right after "
                      f"{result['right_after']['rss']:.0f}, after {args.settle:.0f} s {result['after']['rss']:.0f} "
                      f"(anon {result['after']['anon']:.0f}), kept {kept:+.0f}, peak {result['peak']:.0f}; "
                      f"whole program {result['before']['whole']:.0f} -> {result['after']['whole']:.0f}; "
                      f"load {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    finally:
        display.stop()
    for name, rounds in results.items():
        kept = [r["after"]["rss"] - r["before"]["rss"] for r in rounds]
        print(f"{name}: kept MiB min/median/max {min(kept):+.0f}/{statistics.median(kept):+.0f}/{max(kept):+.0f}")
    if args.peer:
        ours = statistics.median(r["after"]["rss"] - r["before"]["rss"] for r in results["velk"])
        peer = statistics.median(r["after"]["rss"] - r["before"]["rss"] for r in results["peer"])
        print(f"kept, velk against peer: {ours:+.0f} MiB against {peer:+.0f} MiB")


if __name__ == "__main__":
    main()
