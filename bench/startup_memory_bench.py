"""Start-up time and resident memory per pinned resource of `build/velk`.

Each round starts the node (under a private Xvfb) on a save.sdb with 0 and with N resources, in
alternating order, and measures the time from exec to the first 200 answer of /api/ping, then the
main process's CPU time and resident memory (VmRSS, and RssAnon: its own heap) at that moment and again after
--settle seconds, when the service loop has handed every resource to the BitTorrent engine. The
memory of one resource is the difference to the empty state divided by N; the window's WebKit
helper processes are shown apart (they do not grow with N). Min/median/max over the rounds, with
/proc/loadavg beside every figure: the machine may be shared, so the figures are noisy.

    /usr/bin/python3 bench/startup_memory_bench.py [--resources 10000,100000] [--rounds 3] [--settle 20]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import TEST_PHRASE, children_of, cpu_seconds  # noqa: E402
from velk_harness import BINARY, Xvfb, answers_ping, clean_env, compact, default_save_state  # noqa: E402


def resource(i):
    """A resource of the size the hub's descriptions give (about 560 bytes in save.sdb)."""
    name = f"model-{i:06d}-q4_k_m.gguf"
    info_hash = f"{i:040x}"
    return {
        "status": "Seeding", "category": "Model", "download_progress": "100.00%",
        "downloaded_bytes": 4_368_439_584, "uploaded_bytes": 123_456_789, "namespace": f"publisher-{i % 500}",
        "name": name, "varnholt_id": f"65f1c2a9{i:016x}",
        "torrent": f"magnet:?xt=urn:btih:{info_hash}&dn={name}&tr=udp%3A%2F%2F127.0.0.1%3A9%2Fannounce",
        "torrent_id": 1_234_567_890_123 + i, "size": 4_368_439_584, "time_published": 1_700_000_000_000 + i,
        "tags": ["gguf", "llm", "text-generation", "quantized"],
        "is_model": True, "is_code": False, "is_dataset": False, "is_paper": False,
        "is_text_generation": False, "should_delete": False, "should_pause": False, "should_unpause": False,
    }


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


def descendants(pid):
    found = []
    for child in children_of(pid):
        found.append(child)
        found.extend(descendants(child))
    return found


def one_start(runtime, save_text, port, display):
    (runtime / "save.sdb").write_text(save_text)
    env = clean_env(DISPLAY=display, HOME=str(runtime.parent))
    out = open(runtime.parent / "velk.out", "wb")
    started = time.monotonic()
    process = subprocess.Popen([str(BINARY), "run", "-r", str(runtime)], env=env, stdout=out,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        while not answers_ping(port):
            if process.poll() is not None or time.monotonic() - started > 120:
                raise RuntimeError("the node did not come up: " + (runtime.parent / "velk.out").read_text())
            time.sleep(0.005)
        startup = time.monotonic() - started
        # CPU time says more than the wall clock on a busy machine.
        cpu = cpu_seconds([process.pid])
        first = (status_kib(process.pid, "VmRSS"), status_kib(process.pid, "RssAnon"), load())
        return process, out, (startup, cpu), first
    except BaseException:
        stop(process, out)
        raise


def stop(process, out):
    try:
        os.killpg(process.pid, 9)
    except ProcessLookupError:
        pass
    process.wait(10)
    out.close()


def spread(values, unit, digits=2):
    return (f"min {min(values):.{digits}f} median {statistics.median(values):.{digits}f} "
            f"max {max(values):.{digits}f} {unit}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resources", default="10000,100000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=20.0)
    args = parser.parse_args()
    counts = [int(n) for n in args.resources.split(",")]

    base = Path(tempfile.mkdtemp(prefix="velk-startup-bench-"))
    xvfb = Xvfb()
    try:
        texts = {}
        for n in [0, *counts]:
            state = default_save_state(resources=[resource(i) for i in range(n)])
            texts[n] = (compact(state), state["config"]["network"]["port"])
            print(f"save.sdb with {n} resources: {len(texts[n][0]) / max(n, 1):.0f} B per resource"
                  if n else f"save.sdb empty: {len(texts[n][0])} B", flush=True)
        results = {n: [] for n in [0, *counts]}
        for round_number in range(args.rounds):
            # Alternating: empty first in even rounds, last in odd ones.
            order = [0, *counts] if round_number % 2 == 0 else [*counts[::-1], 0]
            for n in order:
                runtime = base / f"r{round_number}-{n}" / "runtime"
                (runtime / ".keys").mkdir(parents=True, mode=0o700)
                (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
                text, port = texts[n]
                process, out, startup, first = one_start(runtime, text, port, xvfb.display)
                try:
                    time.sleep(args.settle)
                    settled = (status_kib(process.pid, "VmRSS"), status_kib(process.pid, "RssAnon"), load())
                    helpers = sum(status_kib(pid, "VmRSS") for pid in descendants(process.pid))
                finally:
                    stop(process, out)
                shutil.rmtree(runtime.parent, ignore_errors=True)
                startup, cpu = startup
                results[n].append({"startup": startup, "cpu": cpu, "first": first, "settled": settled,
                                   "helpers": helpers})
                print(f"round {round_number + 1} n={n}: start-up {startup:.3f} s, {cpu:.2f} s of CPU (load {first[2]}); "
                      f"at first answer RSS {first[0] / 1024:.1f} MiB, anon {first[1] / 1024:.1f} MiB; "
                      f"after {args.settle:.0f} s RSS {settled[0] / 1024:.1f} MiB, anon {settled[1] / 1024:.1f} MiB "
                      f"(load {settled[2]}); window helpers {helpers / 1024:.1f} MiB", flush=True)

        print("\nsummary (load now " + load() + ")")
        empty = results[0]
        print(f"n=0: start-up {spread([r['startup'] for r in empty], 's', 3)}; "
              f"CPU {spread([r['cpu'] for r in empty], 's', 2)}")
        for n in counts:
            rows = results[n]
            print(f"n={n}: start-up {spread([r['startup'] for r in rows], 's', 3)}; "
                  f"CPU {spread([r['cpu'] for r in rows], 's', 2)}")
            # Paired by round with the empty start of the same round.
            for label, index in (("at first answer", "first"), ("after settling", "settled")):
                for what, field in (("RSS", 0), ("anon", 1)):
                    per = [(r[index][field] - e[index][field]) * 1024 / n for r, e in zip(rows, empty)]
                    print(f"  {label}: {what} per resource {spread(per, 'B', 0)}")
    finally:
        xvfb.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
