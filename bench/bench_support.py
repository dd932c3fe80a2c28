"""What the benchmarks share: a node under a private Xvfb on a runtime of our own, Debian's nginx
with a configuration of its own, wrk runs and their reports, the CPU time and the memory of whole
programs (a process and every process it started), figures over alternating rounds with the
machine's load, and the run around a benchmark that stops everything it started."""

import hashlib
import http.client
import os
import pwd
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import velk_harness  # noqa: E402  (found through the path set just above)
from velk_harness import (Node, Xvfb, answers_ping, clean_env, compact, default_save_state, free_port,  # noqa: E402
                          info_hash, wait_until)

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


def task_nanoseconds(pid):
    """CPU time of each live thread of a process to the nanosecond (schedstat), by thread id."""
    used = {}
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return used
    for task in tasks:
        try:
            used[(pid, task.name)] = int((task / "schedstat").read_text().split()[0])
        except OSError:
            continue
    return used


def precise_cpu_percent(pids, seconds, step=1.0):
    """Share of one core these processes used over `seconds`, from their threads' nanosecond
    clocks rather than the 10 ms ticks of /proc/<pid>/stat (one tick is 0.05 % of a core over
    20 s). Sampled every `step` seconds so threads born during the window count; a thread that
    ends loses at most its last step."""
    def sample():
        found = {}
        for pid in pids:
            found.update(task_nanoseconds(pid))
        return found
    first = sample()
    last = dict(first)
    started = time.monotonic()
    deadline = started + seconds
    while (now := time.monotonic()) < deadline:
        time.sleep(min(step, deadline - now))
        last.update(sample())
    elapsed = time.monotonic() - started
    used = sum(value - first.get(task, 0) for task, value in last.items())
    return 100 * used / 1e9 / elapsed


def nginx_string(text):
    """A text as one quoted string of nginx's configuration (which would expand a "$")."""
    if "$" in text:
        raise ValueError(f"nginx would read {text!r} as holding a variable")
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Nginx:
    """Debian's nginx in the foreground with a configuration of our own, serving `files` (URL path:
    bytes) as plain files, and `returns` (URL path: (content type or None for the files' own, text))
    from the configuration itself with `return 200`, its cheapest reply; stopped by stop()."""

    def __init__(self, base, port, workers, files, sendfile, returns=None):
        self.base = Path(base)
        self.root = self.base / "root"
        self.root.mkdir(parents=True)
        for path, body in files.items():
            self.put(path, body)
        # A worker as root's default user (nobody) could not enter the private temp directory.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};" if os.geteuid() == 0 else ""
        fixed = "".join(f"""
        location = {path} {{{f" default_type {nginx_string(content_type)};" if content_type else ""}
            return 200 {nginx_string(text)};
        }}""" for path, (content_type, text) in (returns or {}).items())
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
    types {{ }}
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
        root {self.root};
        location / {{ }}{fixed}
    }}
}}
""")
        self.output_path = self.base / "nginx.out"
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen(["nginx", "-p", str(self.base), "-c", str(self.config)],
                                        stdout=self._output, stderr=subprocess.STDOUT)

    def put(self, path, body):
        """Serves `body` at the URL `path` from now on."""
        target = self.root / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(body)

    def pids(self):
        return [self.process.pid, *descendants(self.process.pid)]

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


def prepare_runtime(runtime, port, **save_state):
    """A fresh runtime directory: the test seed phrase and a save.sdb of the defaults with
    `save_state` changes, its web server on `port`."""
    (runtime / ".keys").mkdir(parents=True, mode=0o700)
    (runtime / ".keys").chmod(0o700)
    (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
    (runtime / "save.sdb").write_text(compact(default_save_state(
        **save_state, config={"network": {"host": "127.0.0.1", "port": port}})))
    return runtime


def start_node(tmp, stack, env=None, **save_state):
    """`velk run` on a fresh runtime in `tmp` (see prepare_runtime, a free port) under its own
    Xvfb, once it serves; gives (node, port). `env` adds to its environment."""
    port = free_port()
    runtime = prepare_runtime(tmp / "runtime", port, **save_state)
    display = Xvfb()
    stack.append(display.stop)
    node = Node(runtime, display.display, env=clean_env(DISPLAY=display.display, HOME=str(tmp), **(env or {})))
    stack.append(node.stop)
    wait_until_serving(port, node.process, node.output, timeout=120)
    return node, port


def unreachable_resources(count, namespace="bench"):
    """`count` pinned resources whose torrents never connect: magnet links of made-up info-hashes
    with neither tracker nor peer, so their state stays as it is."""
    return [velk_harness.resource(
        status="Pending", download_progress="0.00%", downloaded_bytes=0, uploaded_bytes=0, namespace=namespace,
        name=f"r{index:06}.gguf", varnholt_id=f"{namespace}-{index}",
        torrent=f"magnet:?xt=urn:btih:{hashlib.sha1(f'{namespace}{index}'.encode()).hexdigest()}&dn=r{index:06}.gguf",
        torrent_id=index, size=1 << 20)
        for index in range(count)]


def run_wrk(port, path, connections, threads, duration, timeout):
    command = ["wrk", "-t", str(min(threads, connections)), "-c", str(connections), "-d", f"{duration}s",
               "--timeout", f"{timeout}s", "--latency", "-H", f"Host: localhost:{port}",
               f"http://127.0.0.1:{port}{path}"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=duration + timeout + 60)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def drain(port, path, timeout=300):
    """Until the server has worked off the requests wrk left behind: one more request to `path`
    answered, however long it waits behind them."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers={"Host": f"localhost:{port}"})
        connection.getresponse().read()
    finally:
        connection.close()


def measure(label, port, path, pids, args, connections=None):
    """One warm-up run and one measured run of wrk (`args`: threads, connections unless given,
    duration, warmup, timeout, verbose); the report's figures, the CPU time the server processes
    (`pids()`) spent per completed request, up to the end of the requests still queued when wrk
    stopped, and the load average at the end."""
    connections = connections or args.connections
    timeout = getattr(args, "timeout", 2)
    if args.warmup > 0:
        run_wrk(port, path, connections, args.threads, args.warmup, timeout)
        drain(port, path)
    before = cpu_seconds(pids())
    result = parse_wrk(run_wrk(port, path, connections, args.threads, args.duration, timeout))
    drain(port, path)
    used = cpu_seconds(pids()) - before
    result["cpu_us_per_request"] = used * 1e6 / result["requests"] if result["requests"] else float("nan")
    result["load"] = load_average()
    print(f"  {label} {result['rate']:>11,.0f} req/s  p50 {result['p50_ms']:6.2f} ms  p99 {result['p99_ms']:7.2f} ms  "
          f"errors {result['errors']}  server CPU {result['cpu_us_per_request']:.1f} us/req  load {result['load']}",
          flush=True)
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


# ---- Figures over alternating rounds, the machine's load, and the whole program's memory ----

def load_average():
    """The 1-, 5- and 15-minute load averages of /proc/loadavg, as one text."""
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def spread(values, form="{:,.1f}"):
    """Median, then min and max, of a list of figures: 'med (min..max)'."""
    values = [value for value in values if value == value]  # NaN: no figure that round
    if not values:
        return "n/a"
    low, middle, high = min(values), statistics.median(values), max(values)
    return f"{form.format(middle)} ({form.format(low)}..{form.format(high)})"


def load_spread(loads):
    """The range of the 1-minute load over the rounds of one figure."""
    ones = [float(text.split()[0]) for text in loads]
    return f"load {min(ones):.1f}..{max(ones):.1f}"


def pairwise_ratios(ours, theirs):
    """Round by round ratios of two lists of figures taken in alternation."""
    return [a / b if b else float("nan") for a, b in zip(ours, theirs)]


def _parents():
    """Each live process id with its parent's."""
    found = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                found[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
    return found


def children_of(pid, parents=None):
    """The processes `pid` started itself."""
    return [child for child, parent in (parents or _parents()).items() if parent == pid]


def descendants(pid):
    """Every process started by `pid`, its children's children included."""
    parents = _parents()
    found, frontier = [], [pid]
    while frontier:
        children = children_of(frontier.pop(), parents)
        found.extend(children)
        frontier.extend(children)
    return found


def process_name(pid):
    """The name of the file the process runs (its comm is cut at 15 characters, and nginx rewrites
    its command line)."""
    try:
        return Path(os.readlink(f"/proc/{pid}/exe")).name
    except OSError:
        return "?"


def process_memory(pid):
    """Resident, proportional and anonymous memory of one process in KiB (smaps_rollup)."""
    figures = {"rss": 0, "pss": 0, "anon": 0}
    keys = {"Rss:": "rss", "Pss:": "pss", "Anonymous:": "anon"}
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            fields = line.split()
            if fields and fields[0] in keys:
                figures[keys[fields[0]]] = int(fields[1])
    except OSError:
        pass
    return figures


def program_memory(pid):
    """The memory of a whole program: `pid` and every process it started (for the node, the
    window's WebKitWebProcess and WebKitNetworkProcess). Totals in MiB (RSS summed, so pages the
    processes share count once per process; PSS shares them out), and each process apart."""
    parts = []
    for each in [pid, *descendants(pid)]:
        figures = process_memory(each)
        parts.append({"pid": each, "name": process_name(each),
                      **{key: value / 1024 for key, value in figures.items()}})
    return {"rss": sum(part["rss"] for part in parts), "pss": sum(part["pss"] for part in parts),
            "anon": sum(part["anon"] for part in parts), "own_rss": parts[0]["rss"],
            "own_anon": parts[0]["anon"], "parts": parts}


def describe_memory(memory):
    """One line: the whole program, then its processes by name (the first is the program's own)."""
    groups = {}
    for part in memory["parts"]:
        group = groups.setdefault(part["name"], {"count": 0, "rss": 0.0, "anon": 0.0})
        group["count"] += 1
        group["rss"] += part["rss"]
        group["anon"] += part["anon"]
    parts = " + ".join(f"{name}{' x%d' % group['count'] if group['count'] > 1 else ''} {group['rss']:.1f} "
                       f"(anon {group['anon']:.1f})" for name, group in groups.items())
    return f"whole {memory['rss']:.1f} MiB RSS, PSS {memory['pss']:.1f}, anon {memory['anon']:.1f} = {parts}"


def wait_for_window(pid, timeout=60):
    """Until the node's window has loaded its page: a WebKitWebProcess runs under `pid` and the
    program's resident memory has settled (under 2 MiB of change over 2 s). Gives the seconds waited."""
    started = time.monotonic()
    last = None
    while time.monotonic() - started < timeout:
        memory = program_memory(pid)
        if any(part["name"] == "WebKitWebProcess" for part in memory["parts"]):
            if last is not None and abs(memory["rss"] - last) < 2:
                return time.monotonic() - started
            last = memory["rss"]
        time.sleep(2)
    print(f"warning: the window's memory did not settle within {timeout} s", flush=True)
    return time.monotonic() - started


def program_cpu_seconds(pid):
    """User plus system CPU time of `pid` and every process it started, in seconds."""
    return cpu_seconds([pid, *descendants(pid)])


def memory_columns(name, memories, loads):
    """The memory figures of one program over its rounds: whole RSS, whole PSS, its own process's
    RSS and anonymous memory (MiB), each as median (min..max), with the load over those rounds."""
    return (f"{name}: whole RSS {spread([m['rss'] for m in memories])} MiB, PSS {spread([m['pss'] for m in memories])}, "
            f"own RSS {spread([m['own_rss'] for m in memories])}, own anon {spread([m['own_anon'] for m in memories])}; "
            f"{load_spread(loads)}")


class PeakMemory:
    """Samples the summed VmRSS of a program (`pid` and what it started) every half second in a
    thread until stop(); `peak` is the largest sum seen, in MiB."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0.0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.is_set():
            total = 0
            for each in [self.pid, *descendants(self.pid)]:
                try:
                    for line in Path(f"/proc/{each}/status").read_text().splitlines():
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
                except OSError:
                    continue
            self.peak = max(self.peak, total / 1024)
            self._done.wait(0.5)

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.peak


# ---- Loopback torrents ----

CHUNK = 16 * 1024 * 1024


def make_files(folder, sizes, announce):
    """Files of random bytes and their .torrent files naming `announce`; gives the torrent paths."""
    folder.mkdir(parents=True)
    torrents = []
    for name, size in sizes.items():
        with open(folder / name, "wb") as out:
            for offset in range(0, size, CHUNK):
                out.write(os.urandom(min(CHUNK, size - offset)))
        torrent = folder / f"{name}.torrent"
        subprocess.run(["mktorrent", "-a", announce, "-o", str(torrent), str(folder / name)], check=True,
                       capture_output=True)
        torrents.append(torrent)
    return torrents


class Tracker:
    """opentracker on a fixed port, whitelisting the torrents' info-hashes; a fresh one each round."""

    def __init__(self, folder, port, torrents):
        self.folder, self.port = folder, port
        self.hashes = [info_hash(path.read_bytes()) for path in torrents]
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "whitelist.txt").write_text("".join(h + "\n" for h in self.hashes))
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            ["opentracker", "-i", "127.0.0.1", "-p", str(self.port), "-P", str(free_port()), "-d", str(self.folder),
             "-w", "whitelist.txt"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.counts(self.hashes[0]) is not None, timeout=20, poll=0.05):
            raise RuntimeError("opentracker did not start")

    def counts(self, hex_hash):
        """(complete, incomplete) peers the tracker lists for one torrent, None if it does not answer."""
        try:
            reply = urllib.request.urlopen(
                f"http://127.0.0.1:{self.port}/scrape?info_hash={velk_harness.scrape_escape(hex_hash)}",
                timeout=5).read()
        except OSError:
            return None
        complete = re.search(rb"8:completei(\d+)e", reply)
        incomplete = re.search(rb"10:incompletei(\d+)e", reply)
        return (int(complete.group(1)) if complete else 0, int(incomplete.group(1)) if incomplete else 0)

    def wait_for(self, which, what, timeout=120):
        """Until every torrent has a peer listed as complete (which=0) or incomplete (which=1)."""
        def listed():
            return all((self.counts(h) or (0, 0))[which] > 0 for h in self.hashes)
        if not wait_until(listed, timeout=timeout, poll=0.1):
            raise RuntimeError(f"the tracker never listed {what}")

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(10)
            self.process = None


def load_average_text():
    """The machine's load averages as /proc/loadavg gives them, to print beside every figure."""
    return f"load {load_average()}"


def engine_alone_script(folder_name, then):
    """A python3-libtorrent program with the node's session settings (studio/src/node/
    torrent_session.cpp) that adds each magnet of a file into `folder/<folder_name>` (a format
    of `index`), as the node's adds do (node/torrent_alerts.cpp), and then runs `then`.
    Arguments: the folder, the file of links."""
    return r"""
import sys, time
import libtorrent as lt
folder, links_file = sys.argv[1], sys.argv[2]
links = open(links_file).read().split()
session = lt.session({
    "listen_interfaces": "0.0.0.0:0", "enable_incoming_tcp": False, "enable_incoming_utp": False,
    "enable_upnp": False, "enable_natpmp": False, "enable_lsd": False, "enable_dht": True,
    "allow_multiple_connections_per_ip": True, "alert_queue_size": 100000,
    "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.storage_notification})
for index, link in enumerate(links):
    params = lt.parse_magnet_uri(link)
    params.save_path = f"{folder}/""" + folder_name + r""""
    params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    params.flags |= lt.torrent_flags.duplicate_is_error
    session.async_add_torrent(params)
""" + then
