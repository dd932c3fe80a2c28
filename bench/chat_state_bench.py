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
import statistics
import sys

sys.dont_write_bytecode = True
from bench_support import Nginx, measure, run_benchmark, start_node, wait_until_serving  # noqa: E402
from velk_harness import free_port, request  # noqa: E402  (bench_support puts tests/e2e on the path)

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


def benchmark(args, tmp, stack):
    cpus = os.cpu_count() or 2
    chat = make_chat(args.sessions, args.messages)
    node, port = start_node(tmp, stack, chat=chat)

    reply = request(port, "GET", PATH)
    if reply.status != 200:
        raise RuntimeError(f"{PATH} answered {reply.status}:\n{node.output()}")
    state = json.loads(reply.body)
    if state["state"]["sessions"] != chat["sessions"]:
        raise RuntimeError("the node's reply does not hold the saved sessions")

    # nginx serves the node's very bytes as a plain file.
    nginx_port = free_port()
    nginx = Nginx(tmp / "nginx", nginx_port, cpus, {PATH: reply.body, "/api/ping": b"pong"}, sendfile=True)
    stack.append(nginx.stop)
    wait_until_serving(nginx_port, nginx.process, nginx.output)
    if request(nginx_port, "GET", PATH).body != reply.body:
        raise RuntimeError("nginx does not serve the same bytes")

    messages = sum(len(s["messages"]) for s in chat["sessions"])
    print(f"{args.sessions} sessions, {messages} messages; reply {len(reply.body):,} bytes; "
          f"wrk -t {args.threads} -c {args.connections} -d {args.duration}s; {cpus} CPUs, "
          f"velk {cpus} workers, nginx {cpus} worker processes (sendfile on)", flush=True)
    runs = {"velk": [], "nginx": []}
    for _ in range(args.rounds):
        runs["velk"].append(measure("velk ", port, PATH, lambda: [node.process.pid], args))
        runs["nginx"].append(measure("nginx", nginx_port, PATH, nginx.pids, args))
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
    return run_benchmark(benchmark, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
