#!/usr/bin/python3
"""Throughput and latency of the node's local web server next to nginx serving the same bytes.

Starts `build/velk run` (under a private Xvfb, in a throw-away runtime directory) and Debian's nginx
with as many worker processes as the node has worker threads, then runs wrk against /api/ping, a
200 KB static file and the rendered /chat page on both, one server after the other per URL.
wrk and both servers share this machine's cores, so the figures compare the servers with each
other on this machine, not against what either does on a dedicated host.

    /usr/bin/python3 bench/web_server_bench.py [--duration S] [--connections N] [--threads T] [--rounds R]
"""

import argparse
import os
import statistics
import sys

from bench_support import Nginx, measure, run_benchmark, start_node, wait_until_serving
from velk_harness import BINARY, free_port, request  # noqa: E402  (bench_support puts tests/e2e on the path)

STATIC_SIZE = 200 * 1024
URLS = ("/api/ping", "/static/bench.bin", "/chat")

# The target the node's server is held to: a share of nginx's rate, and a latency bound.
TARGET_RATIO = 0.8
TARGET_RATIO_URLS = ("/api/ping", "/static/bench.bin")
TARGET_P99_MS = 10.0

HEAD_TEMPLATE = """<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{{title}}</title>
  <link rel="icon" type="image/png" href="/static/img/favicon.png">
  <link rel="stylesheet" href="/static/css/bulma.min.css">
  <link rel="stylesheet" href="/static/css/fontawesome.min.css">
  <link rel="stylesheet" href="/static/css/main.css">
  {{#if is_chat}}<link rel="stylesheet" href="/static/css/highlight.min.css">
  <link rel="stylesheet" href="/static/css/chat.css">{{/if}}
  <script src="/dynamic/const.js"></script>
  <script src="/static/js/handlebars.min.js"></script>
  <script src="/static/js/common.js" defer></script>
  {{#if is_chat}}<script src="/static/js/marked.min.js" defer></script>
  <script src="/static/js/highlight.min.js" defer></script>
  <script src="/static/js/chat.js" defer></script>{{/if}}
</head>
<body class="has-navbar-fixed-top">
<nav class="navbar is-fixed-top is-dark" role="navigation" aria-label="main navigation">
  <div class="navbar-brand">
    <a class="navbar-item" href="/hub"><img src="/static/img/logo.png" alt="Velk Studio" width="28" height="28">
      <strong class="ml-2">Velk Studio</strong></a>
    <a role="button" class="navbar-burger" aria-label="menu" aria-expanded="false" data-target="main-menu">
      <span aria-hidden="true"></span><span aria-hidden="true"></span><span aria-hidden="true"></span>
    </a>
  </div>
  <div id="main-menu" class="navbar-menu">
    <div class="navbar-start">
      <a class="navbar-item{{#if is_hub}} is-active{{/if}}" href="/hub"><span class="icon"><i class="fas fa-globe"></i></span><span>Hub</span></a>
      <a class="navbar-item{{#if is_chat}} is-active{{/if}}" href="/chat"><span class="icon"><i class="fas fa-comments"></i></span><span>Chat</span></a>
      <a class="navbar-item{{#if is_node}} is-active{{/if}}" href="/node"><span class="icon"><i class="fas fa-server"></i></span><span>Node</span></a>
      <a class="navbar-item{{#if is_account}} is-active{{/if}}" href="/account"><span class="icon"><i class="fas fa-wallet"></i></span><span>Account</span></a>
      <a class="navbar-item{{#if is_leaderboards}} is-active{{/if}}" href="/leaderboards"><span class="icon"><i class="fas fa-trophy"></i></span><span>Leaderboards</span></a>
    </div>
    <div class="navbar-end">
      <a class="navbar-item{{#if is_settings}} is-active{{/if}}" href="/settings" title="Settings"><span class="icon"><i class="fas fa-cog"></i></span></a>
      <div class="navbar-item"><span id="node-status" class="tag is-light">connecting&hellip;</span></div>
    </div>
  </div>
</nav>
<div id="notice" class="notification is-warning is-hidden"><button class="delete" aria-label="close"></button><span></span></div>
"""

END_TEMPLATE = """<footer class="footer py-3">
  <div class="content has-text-centered is-size-7">
    <span id="footer-version"></span> &middot;
    <a href="#" onclick="open_link('https://example.com/docs'); return false;">Documentation</a> &middot;
    <a href="#" onclick="open_link('https://example.com/community'); return false;">Community</a>
  </div>
</footer>
</body>
</html>
"""

CHAT_TEMPLATE = """{{head}}
<section class="section chat-page">
  <div class="columns is-gapless chat-columns">
    <aside class="column is-3 chat-sidebar">
      <div class="box is-shadowless">
        <p class="menu-label">Model</p>
        <div class="field has-addons">
          <div class="control is-expanded">
            <div class="select is-fullwidth"><select id="model-select"><option value="">No model mounted</option></select></div>
          </div>
          <div class="control"><button id="mount-button" class="button is-primary">Mount</button></div>
        </div>
        <p id="mount-status" class="help">The chat needs a downloaded text-generation model.</p>
        <p class="menu-label mt-4">Sessions</p>
        <ul id="session-list" class="menu-list"></ul>
        <div class="field has-addons mt-3">
          <div class="control is-expanded"><input id="session-name" class="input is-small" type="text" placeholder="New session name" maxlength="80"></div>
          <div class="control"><button id="add-session" class="button is-small is-link">Add</button></div>
        </div>
      </div>
    </aside>
    <main class="column chat-main">
      <div id="chat-empty" class="has-text-centered has-text-grey mt-6">
        <span class="icon is-large"><i class="fas fa-comments fa-2x"></i></span>
        <p>Pick a session on the left or start a new one.</p>
      </div>
      <div id="chat-log" class="chat-log" aria-live="polite"></div>
      <form id="chat-form" class="chat-form">
        <div class="field">
          <div class="control">
            <textarea id="chat-input" class="textarea" rows="3" placeholder="Ask the model something&hellip;"></textarea>
          </div>
        </div>
        <div class="field is-grouped is-grouped-right">
          <p class="control"><button id="stop-button" type="button" class="button is-light" disabled>Stop</button></p>
          <p class="control"><button id="send-button" type="submit" class="button is-primary" disabled>Send</button></p>
        </div>
      </form>
    </main>
  </div>
</section>
<div id="delete-modal" class="modal">
  <div class="modal-background"></div>
  <div class="modal-card">
    <header class="modal-card-head"><p class="modal-card-title">Delete session</p><button class="delete" aria-label="close"></button></header>
    <section class="modal-card-body"><p>The session and all its messages will be removed. This cannot be undone.</p></section>
    <footer class="modal-card-foot"><button id="confirm-delete" class="button is-danger">Delete</button><button class="button">Cancel</button></footer>
  </div>
</div>
{{end}}
"""

def combine(runs):
    """The median of each figure over the rounds; errors add up."""
    def median(key):
        return statistics.median(run[key] for run in runs)
    return {"rate": median("rate"), "p99_ms": median("p99_ms"), "cpu_us_per_request": median("cpu_us_per_request"),
            "errors": sum(run["errors"] for run in runs)}


def print_table(results, args, cpus):
    print()
    if args.rounds > 1:
        print(f"Medians of {args.rounds} rounds (errors summed over them).")
    print(f"wrk -t {args.threads} -c {args.connections} -d {args.duration}s --latency on 127.0.0.1; "
          f"{cpus} CPUs; velk {cpus} workers, nginx worker_processes {cpus}.")
    print(f"nginx: sendfile {'on' if args.sendfile else 'off'}, keepalive_timeout 5s, keepalive_requests 1000000 "
          "(velk has no per-connection limit), access_log off, gzip off, no open_file_cache; "
          "/chat is a static copy of velk's rendered page.")
    print("wrk and both servers share these CPUs: the figures compare the two servers on this machine, and "
          "'CPU us/req' is the server processes' own CPU time per request.")
    header = ("URL", "req/s velk", "req/s nginx", "velk/nginx", "p99 velk", "p99 nginx", "errors v/n",
              "CPU us/req v/n")
    rows = []
    for path in URLS:
        velk, nginx = results[path]["velk"], results[path]["nginx"]
        rows.append((path, f"{velk['rate']:,.0f}", f"{nginx['rate']:,.0f}", f"{velk['rate'] / nginx['rate']:.2f}",
                     f"{velk['p99_ms']:.2f} ms", f"{nginx['p99_ms']:.2f} ms", f"{velk['errors']}/{nginx['errors']}",
                     f"{velk['cpu_us_per_request']:.1f}/{nginx['cpu_us_per_request']:.1f}"))
    widths = [max(len(str(row[i])) for row in (header, *rows)) for i in range(len(header))]
    for row in (header, *rows):
        print("  ".join(str(cell).ljust(widths[0]) if i == 0 else str(cell).rjust(widths[i])
                        for i, cell in enumerate(row)))

    verdicts = []
    for path in TARGET_RATIO_URLS:
        ratio = results[path]["velk"]["rate"] / results[path]["nginx"]["rate"]
        verdicts.append((f"{path}: velk/nginx {ratio:.3f} >= {TARGET_RATIO}", ratio >= TARGET_RATIO))
    errors = sum(results[path]["velk"]["errors"] for path in URLS)
    verdicts.append((f"velk errors {errors} == 0", errors == 0))
    for path in URLS:
        velk, nginx = results[path]["velk"], results[path]["nginx"]
        # Little's law: with every connection always waiting, the mean latency is connections / rate.
        floor_ms = args.connections / velk["rate"] * 1000
        verdicts.append((f"{path}: velk p99 {velk['p99_ms']:.2f} ms < {TARGET_P99_MS:g} ms at {args.connections} "
                         f"connections (nginx {nginx['p99_ms']:.2f} ms; at velk's rate the mean is "
                         f"{floor_ms:.2f} ms by Little's law)", velk["p99_ms"] < TARGET_P99_MS))
    print()
    for text, met in verdicts:
        print(f"  [{'met' if met else 'MISSED'}] {text}")
    return all(met for _, met in verdicts)


def write_templates(runtime):
    templates = runtime / "templates"
    templates.mkdir(exist_ok=True)
    (templates / "head.html").write_text(HEAD_TEMPLATE)
    (templates / "end.html").write_text(END_TEMPLATE)
    (templates / "chat.html").write_text(CHAT_TEMPLATE)


def benchmark(args, tmp, stack):
    cpus = os.cpu_count() or 2
    node, velk_port = start_node(tmp, stack)
    runtime = node.runtime_dir

    static_bytes = os.urandom(STATIC_SIZE)
    (runtime / "static").mkdir(exist_ok=True)
    (runtime / "static" / "bench.bin").write_bytes(static_bytes)
    write_templates(runtime)
    page = request(velk_port, "GET", "/chat")
    if page.status != 200:
        raise RuntimeError(f"/chat answered {page.status}:\n{node.output()}")

    nginx_port = free_port()
    nginx = Nginx(tmp / "nginx", nginx_port, cpus, runtime / "static" / "bench.bin", page.body, args.sendfile)
    stack.append(nginx.stop)
    wait_until_serving(nginx_port, nginx.process, nginx.output)

    # Both must send the same bytes, or the comparison means nothing.
    for path, expected in (("/api/ping", b"pong"), ("/static/bench.bin", static_bytes), ("/chat", page.body)):
        for name, port in (("velk", velk_port), ("nginx", nginx_port)):
            reply = request(port, "GET", path)
            if (reply.status, reply.body) != (200, expected):
                raise RuntimeError(f"{name} {path}: status {reply.status}, {len(reply.body)} bytes, not the expected "
                                   f"{len(expected)}")
    print(f"velk {BINARY} on port {velk_port} (pid {node.process.pid}), nginx on port {nginx_port}; "
          f"/chat is {len(page.body)} bytes, the static file {len(static_bytes)} bytes", flush=True)

    servers = {
        "velk": (velk_port, lambda: [node.process.pid]),
        "nginx": (nginx_port, nginx.pids),
    }
    results = {}
    for path in URLS:
        runs = {"velk": [], "nginx": []}
        for _ in range(args.rounds):
            for name in ("velk", "nginx"):
                port, pids = servers[name]
                runs[name].append(measure(f"{name:5} {path:18}", port, path, pids, args))
            if node.process.poll() is not None:
                raise RuntimeError(f"velk ended during the run:\n{node.output()}")
        results[path] = {name: combine(measured) for name, measured in runs.items()}
    return print_table(results, args, cpus)


def main():
    cpus = os.cpu_count() or 2
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run (default 10)")
    parser.add_argument("--connections", type=int, default=256, help="wrk connections (default 256)")
    parser.add_argument("--threads", type=int, default=max(1, cpus // 2), help="wrk threads (default: half the CPUs)")
    parser.add_argument("--warmup", type=int, default=2, help="seconds of wrk before each measured run (default 2)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="velk/nginx pairs per URL; the table shows the medians (default 1)")
    parser.add_argument("--no-sendfile", dest="sendfile", action="store_false",
                        help="nginx copies file bytes through user space like velk does, instead of sendfile")
    parser.add_argument("--verbose", action="store_true", help="print every wrk report")
    return run_benchmark(benchmark, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
