"""What the wrk benchmarks of the node's web server share: a node under a private Xvfb, Debian's nginx
with a configuration of its own, wrk runs and their reports, the servers' CPU time, and the run
around a benchmark that stops everything it started."""

import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import velk_harness  # noqa: E402  (found through the path set just above)
from velk_harness import Node, Xvfb, answers_ping, clean_env, compact, default_save_state, free_port  # noqa: E402

TEST_PHRASE = "test test test test test test test test test test test junk"
TIME_UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0, "h": 3600000.0}

# Socket errors and non-2xx/3xx replies both count as errors.
WRK_ERROR_PATTERNS = (
    re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)"),
    re.compile(r"Non-2xx or 3xx responses: (\d+)"),
)


def parse_wrk(output):
    """Requests/s, p50 and p99 in ms, error count and request count from wrk's report (with --latency)."""
    def latency(percent):
        found = re.search(rf"^\s+{percent}%\s+([\d.]+)(us|ms|s|m|h)\s*$", output, re.MULTILINE)
        if not found:
            raise RuntimeError("cannot read wrk's report:\n" + output)
        return float(found.group(1)) * TIME_UNITS_MS[found.group(2)]
    rate = re.search(r"Requests/sec:\s+([\d.]+)", output)
    total = re.search(r"(\d+) requests in ", output)
    if not (rate and total):
        raise RuntimeError("cannot read wrk's report:\n" + output)
    errors = 0
    for pattern in WRK_ERROR_PATTERNS:
        for match in pattern.finditer(output):
            errors += sum(int(group) for group in match.groups())
    return {"rate": float(rate.group(1)), "p50_ms": latency(50), "p99_ms": latency(99), "errors": errors,
            "requests": int(total.group(1)), "report": output}


def cpu_seconds(pids):
    """User plus system CPU time of these processes (all their threads), in seconds."""
    ticks = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def children_of(pid):
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry.name))
    return found


class Nginx:
    """Debian's nginx in the foreground with a configuration of our own; stopped by stop()."""

    def __init__(self, base, port, workers, static_file, page_bytes, sendfile):
        self.base = Path(base)
        root = self.base / "root"
        (root / "static").mkdir(parents=True)
        shutil.copyfile(static_file, root / "static" / "bench.bin")
        (root / "chat").write_bytes(page_bytes)
        # A worker as root's default user (nobody) could not enter the private temp directory.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};" if os.geteuid() == 0 else ""
        self.config = self.base / "nginx.conf"
        self.config.write_text(f"""
{user}
daemon off;
master_process on;
worker_processes {workers};
pid {self.base}/nginx.pid;
error_log {self.base}/error.log warn;
events {{
    worker_connections 4096;
}}
http {{
    access_log off;
    client_body_temp_path {self.base}/client_body;
    types {{ application/octet-stream bin; }}
    default_type application/octet-stream;
    sendfile {"on" if sendfile else "off"};
    tcp_nopush off;
    tcp_nodelay on;
    keepalive_timeout 5s;
    keepalive_requests 1000000;
    gzip off;
    server_tokens off;
    server {{
        listen 127.0.0.1:{port} backlog=1024;
        root {root};
        location = /api/ping {{ return 200 "pong"; }}
        location = /chat {{ }}
        location /static/ {{ }}
        location / {{ return 404; }}
    }}
}}
""")
        self.output_path = self.base / "nginx.out"
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen(["nginx", "-p", str(self.base), "-c", str(self.config)],
                                        stdout=self._output, stderr=subprocess.STDOUT)

    def pids(self):
        return [self.process.pid, *children_of(self.process.pid)]

    def output(self):
        text = self.output_path.read_text(errors="replace")
        error_log = self.base / "error.log"
        return text + (error_log.read_text(errors="replace") if error_log.exists() else "")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)  # graceful: the master waits for its workers
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self._output.close()


def wait_until_serving(port, process, describe, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"it ended with code {process.returncode}:\n{describe()}")
        if answers_ping(port):
            return
        time.sleep(0.05)
    raise RuntimeError(f"it did not answer /api/ping within {timeout} s:\n{describe()}")


def start_node(tmp, stack, **save_state):
    """`velk run` on a fresh runtime in `tmp` (the test seed phrase, a save.sdb of the defaults with
    `save_state` changes and a free port) under its own Xvfb, once it serves; gives (node, port)."""
    runtime = tmp / "runtime"
    (runtime / ".keys").mkdir(parents=True, mode=0o700)
    (runtime / ".keys").chmod(0o700)
    (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
    port = free_port()
    (runtime / "save.sdb").write_text(compact(default_save_state(
        **save_state, config={"network": {"host": "127.0.0.1", "port": port}})))
    display = Xvfb()
    stack.append(display.stop)
    node = Node(runtime, display.display, env=clean_env(DISPLAY=display.display, HOME=str(tmp)))
    stack.append(node.stop)
    wait_until_serving(port, node.process, node.output)
    return node, port


def run_wrk(port, path, args, duration):
    command = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", f"{duration}s", "--latency",
               "-H", f"Host: localhost:{port}", f"http://127.0.0.1:{port}{path}"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=duration + 60)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def measure(label, port, path, pids, args):
    """One warm-up run and one measured run of wrk; the report's figures plus the CPU time the
    server processes (`pids()`) spent per request."""
    if args.warmup > 0:
        run_wrk(port, path, args, args.warmup)
    before = cpu_seconds(pids())
    result = parse_wrk(run_wrk(port, path, args, args.duration))
    used = cpu_seconds(pids()) - before
    result["cpu_us_per_request"] = used * 1e6 / result["requests"] if result["requests"] else float("nan")
    print(f"  {label} {result['rate']:>11,.0f} req/s  p50 {result['p50_ms']:6.2f} ms  p99 {result['p99_ms']:7.2f} ms  "
          f"errors {result['errors']}  server CPU {result['cpu_us_per_request']:.1f} us/req", flush=True)
    if args.verbose:
        print(result["report"])
    return result


def run_benchmark(benchmark, args, tools=("wrk", "nginx", "Xvfb")):
    """Runs `benchmark(args, tmp, stack)` in a temp folder; whatever it pushed on `stack` is stopped
    afterwards, last first. The exit code: 0 when it says its targets are met, 2 when not, 1 when it
    failed, 130 when interrupted."""
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    if not velk_harness.BINARY.exists():
        sys.exit(f"{velk_harness.BINARY} does not exist; build it with scripts/build")

    # Ctrl-C (even when started with SIGINT ignored) and a plain kill end the run through the
    # finally-block below.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    load = os.getloadavg()[0]
    if load > 1.0:
        print(f"warning: the load average is {load:.1f} before the run; other work on the machine skews the figures",
              flush=True)
    tmp = velk_harness.TempDir()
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
            stop = stack.pop()
            try:
                stop()
            except Exception as error:  # one stop failing must not leave the others running
                print(f"while stopping: {error}", file=sys.stderr)
        tmp.cleanup()
    return 0 if met else 2


def load_average_text():
    """The machine's load averages as /proc/loadavg gives them, to print beside every figure."""
    one, five, fifteen = Path("/proc/loadavg").read_text().split()[:3]
    return f"load {one} {five} {fifteen}"
