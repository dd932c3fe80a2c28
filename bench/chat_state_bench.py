#!/usr/bin/python3
"""Latency of /api/get_chat_state on a large chat, next to nginx serving the same JSON bytes.

Writes a save.sdb whose chat holds 100 sessions of 200 messages each (a system prompt, then user
questions and longer Markdown answers with code, quotes, line breaks and non-ASCII text), starts
`build/velk run` on it (under a private Xvfb) and Debian's nginx serving the node's own reply bytes
as a static file, then runs wrk against both, one after the other: median and p99 latency,
requests/s and their ratio. Target: velk's p99 under 5 ms with 4 threads and 8 connections on an
otherwise idle machine. wrk and both servers share this machine's cores.

    /usr/bin/python3 bench/chat_state_bench.py [--sessions N] [--messages M] [--duration S] [--rounds R]
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import velk_harness  # noqa: E402  (found through the path set just above)
from velk_harness import Node, TempDir, Xvfb, clean_env, compact, default_save_state, free_port, request  # noqa: E402
from web_server_bench import Nginx, cpu_seconds, run_wrk, wait_until_serving, TIME_UNITS_MS  # noqa: E402

TEST_PHRASE = "test test test test test test test test test test test junk"
PATH = "/api/get_chat_state"
TARGET_P99_MS = 5.0

WORDS = ("torrent peer seed model weights layer token prompt answer node hub chunk piece tracker "
         "quantised gguf llama context window sampling temperature résumé naïve größe 模型 ✓").split()


def sentence(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words)).capitalize() + "."


def user_message(rng):
    return sentence(rng, rng.randint(8, 20)) + (" \"Why?\"" if rng.random() < 0.2 else "")


def assistant_message(rng):
    parts = [sentence(rng, rng.randint(15, 30)) for _ in range(rng.randint(1, 3))]
    if rng.random() < 0.3:
        parts.append("```python\nfor piece in torrent.pieces:\n    print(\"ok\", piece)\n```")
    if rng.random() < 0.3:
        parts.append("- " + sentence(rng, 6) + "\n- " + sentence(rng, 6))
    return "\n\n".join(parts)


def make_chat(sessions, messages, seed=7):
    rng = random.Random(seed)
    chat_sessions = []
    for index in range(sessions):
        entries = [{"role": "system", "content": "You are a helpful assistant."}]
        while len(entries) < messages:
            entries.append({"role": "user", "content": user_message(rng)})
            if len(entries) < messages:
                entries.append({"role": "assistant", "content": assistant_message(rng)})
        chat_sessions.append({"name": f"session {index}", "messages": entries})
    return {"mount_status": "Unmounted", "namespace": "acme", "name": "tiny.gguf", "sessions": chat_sessions}


def parse_wrk(output):
    """Requests/s, p50 and p99 in ms, errors and requests from wrk's report (with --latency)."""
    def latency(percent):
        found = re.search(rf"^\s+{percent}%\s+([\d.]+)(us|ms|s|m|h)\s*$", output, re.MULTILINE)
        if not found:
            raise RuntimeError("cannot read wrk's report:\n" + output)
        return float(found.group(1)) * TIME_UNITS_MS[found.group(2)]
    rate = re.search(r"Requests/sec:\s+([\d.]+)", output)
    total = re.search(r"(\d+) requests in ", output)
    if not (rate and total):
        raise RuntimeError("cannot read wrk's report:\n" + output)
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", output))
    errors += sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", output))
    return {"rate": float(rate.group(1)), "p50_ms": latency(50), "p99_ms": latency(99), "errors": errors,
            "requests": int(total.group(1)), "report": output}


def measure(name, port, path, pids, args):
    if args.warmup > 0:
        run_wrk(port, path, args, args.warmup)
    before = cpu_seconds(pids())
    result = parse_wrk(run_wrk(port, path, args, args.duration))
    used = cpu_seconds(pids()) - before
    result["cpu_us"] = used * 1e6 / result["requests"] if result["requests"] else float("nan")
    print(f"  {name:5} {result['rate']:>9,.0f} req/s  p50 {result['p50_ms']:6.2f} ms  p99 {result['p99_ms']:6.2f} ms  "
          f"errors {result['errors']}  server CPU {result['cpu_us']:.0f} us/req", flush=True)
    if args.verbose:
        print(result["report"])
    return result


def benchmark(args, tmp, stack):
    cpus = os.cpu_count() or 2
    runtime = tmp / "runtime"
    (runtime / ".keys").mkdir(parents=True, mode=0o700)
    (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
    port = free_port()
    chat = make_chat(args.sessions, args.messages)
    (runtime / "save.sdb").write_text(compact(default_save_state(
        chat=chat, config={"network": {"host": "127.0.0.1", "port": port}})))

    display = Xvfb()
    stack.append(display.stop)
    node = Node(runtime, display.display, env=clean_env(DISPLAY=display.display, HOME=str(tmp)))
    stack.append(node.stop)
    wait_until_serving(port, node.process, node.output)

    reply = request(port, "GET", PATH)
    if reply.status != 200:
        raise RuntimeError(f"{PATH} answered {reply.status}:\n{node.output()}")
    state = json.loads(reply.body)
    if state["state"]["sessions"] != chat["sessions"]:
        raise RuntimeError("the node's reply does not hold the saved sessions")

    # nginx serves the node's very bytes (at its /chat location, a plain static file).
    placeholder = tmp / "placeholder.bin"
    placeholder.write_bytes(b"x")
    nginx_port = free_port()
    nginx = Nginx(tmp / "nginx", nginx_port, cpus, placeholder, reply.body, sendfile=True)
    stack.append(nginx.stop)
    wait_until_serving(nginx_port, nginx.process, nginx.output)
    if request(nginx_port, "GET", "/chat").body != reply.body:
        raise RuntimeError("nginx does not serve the same bytes")

    messages = sum(len(s["messages"]) for s in chat["sessions"])
    print(f"{args.sessions} sessions, {messages} messages; reply {len(reply.body):,} bytes; "
          f"wrk -t {args.threads} -c {args.connections} -d {args.duration}s; {cpus} CPUs, "
          f"velk {cpus} workers, nginx {cpus} worker processes (sendfile on)", flush=True)
    runs = {"velk": [], "nginx": []}
    for _ in range(args.rounds):
        runs["velk"].append(measure("velk", port, PATH, lambda: [node.process.pid], args))
        runs["nginx"].append(measure("nginx", nginx_port, "/chat", nginx.pids, args))
        if node.process.poll() is not None:
            raise RuntimeError(f"velk ended during the run:\n{node.output()}")

    def median(name, key):
        return statistics.median(run[key] for run in runs[name])
    velk_p99, nginx_p99 = median("velk", "p99_ms"), median("nginx", "p99_ms")
    velk_rate, nginx_rate = median("velk", "rate"), median("nginx", "rate")
    errors = sum(run["errors"] for run in runs["velk"])
    print()
    print(f"medians of {args.rounds} round(s):")
    print(f"  velk : p50 {median('velk', 'p50_ms'):.2f} ms  p99 {velk_p99:.2f} ms  {velk_rate:,.0f} req/s")
    print(f"  nginx: p50 {median('nginx', 'p50_ms'):.2f} ms  p99 {nginx_p99:.2f} ms  {nginx_rate:,.0f} req/s")
    print(f"  velk/nginx: rate {velk_rate / nginx_rate:.2f}, p99 {velk_p99 / nginx_p99:.2f}")
    met = velk_p99 < TARGET_P99_MS and errors == 0
    print(f"  [{'met' if met else 'MISSED'}] velk p99 {velk_p99:.2f} ms < {TARGET_P99_MS:g} ms, errors {errors}")
    return met


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sessions", type=int, default=100)
    parser.add_argument("--messages", type=int, default=200, help="messages per session, system prompt included")
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run (default 10)")
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--warmup", type=int, default=2, help="seconds of wrk before each measured run")
    parser.add_argument("--rounds", type=int, default=3, help="velk/nginx pairs; medians are reported")
    parser.add_argument("--verbose", action="store_true", help="print every wrk report")
    args = parser.parse_args()
    for tool in ("wrk", "nginx", "Xvfb"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    if not velk_harness.BINARY.exists():
        sys.exit(f"{velk_harness.BINARY} does not exist; build it with scripts/build")

    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    load = os.getloadavg()[0]
    if load > 1.0:
        print(f"warning: the load average is {load:.1f} before the run; other work on the machine skews the figures",
              flush=True)
    tmp = TempDir()
    stack = []
    try:
        met = benchmark(args, tmp.path, stack)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except RuntimeError as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        return 1
    finally:
        while stack:
            try:
                stack.pop()()
            except Exception as error:  # one stop failing must not leave the others running
                print(f"while stopping: {error}", file=sys.stderr)
        tmp.cleanup()
    return 0 if met else 2


if __name__ == "__main__":
    sys.exit(main())
