"""Shared helpers for the tests that run the real `velk` executable."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(os.environ.get("VELK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY = Path(os.environ.get("VELK_BINARY", REPO / "build" / "velk"))
TEST_PHRASE = "test test test test test test test test test test test junk"


def clean_env(**extra):
    """The environment of a run: no display unless given, no colour variables, a temp HOME."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "CLICOLOR", "CLICOLOR_FORCE", "NO_COLOR", "VELK_HUB_URL")}
    env.update(extra)
    return env


def run_velk(args, env, timeout=15, cwd=None):
    """Runs the binary to its end; gives the CompletedProcess with bytes."""
    return subprocess.run([str(BINARY), *args], env=env, cwd=cwd, capture_output=True, timeout=timeout)


class Xvfb:
    """A private X server for runs that must keep their window open."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as reader:
            while not number.endswith(b"\n"):
                chunk = reader.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


_module_display = None


def setUpModule():
    """Imported by a test module whose nodes outlive the window's opening: one Xvfb for it."""
    global _module_display
    _module_display = Xvfb()


def tearDownModule():
    _module_display.stop()


def display_name():
    """The DISPLAY of the module's Xvfb."""
    return _module_display.display


class Node:
    """A running `velk run`, its output in a file; killed by stop()."""

    def __init__(self, runtime_dir, display, args=(), env=None):
        self.runtime_dir = Path(runtime_dir)
        self.output_path = self.runtime_dir.parent / (self.runtime_dir.name + ".out")
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen(
            [str(BINARY), "run", "-r", str(runtime_dir), *args],
            env=env or clean_env(DISPLAY=display), stdout=self._output, stderr=subprocess.STDOUT,
            start_new_session=True)

    def output(self):
        return self.output_path.read_text(errors="replace")

    def wait_for_output(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.process.poll() is not None:
                return text in self.output()
            time.sleep(0.02)
        return False

    def wait_for(self, predicate, timeout=20, poll=0.02):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(poll)
        return False

    def wait_until_up(self, port, timeout=20):
        """Until the web server on `port` answers /api/ping; raises with the node's output if it never does."""
        if not self.wait_for(lambda: answers_ping(port), timeout):
            raise RuntimeError("the node did not come up: " + self.output())

    def kill(self):
        """SIGKILL to the node and every process it started (the window's helpers among them)."""
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(10)

    def stop(self):
        self.kill()
        self._output.close()


def default_save_state(**changes):
    """A complete save.sdb value with the program's defaults but a free port of its own for the
    web server; keyword arguments replace keys."""
    state = {
        "resources": [],
        "node_id": "VELKN" + "0" * 40,
        "node_status": "Online",
        "node_stats": {key: [] for key in
                       ("total_nodes", "online_nodes", "storage_used", "download_bandwidth", "upload_bandwidth")},
        "config": {"network": {"host": "127.0.0.1", "port": free_port()}},
        "chat": {"mount_status": "Unmounted", "namespace": "", "name": "", "sessions": []},
        "settings": {
            "chat_system_prompt": "You are a helpful assistant.",
            "velk_hub_url": "http://127.0.0.1:9",
            "eth_rpc": "http://127.0.0.1:9",
            "base_rpc": "http://127.0.0.1:9",
            "velk_contract_eth": "0x" + "1" * 40,
            "velk_contract_base": "0x" + "2" * 40,
            "crowdsale_contract_eth": "0x" + "3" * 40,
            "crowdsale_contract_base": "0x" + "4" * 40,
        },
    }
    state.update(changes)
    return state


def resource(**changes):
    value = {
        "status": "Seeding", "category": "Model", "download_progress": "100.00%",
        "downloaded_bytes": 10, "uploaded_bytes": 20, "namespace": "acme", "name": "tiny.gguf",
        "varnholt_id": "vid-1", "torrent": "magnet:?xt=urn:btih:" + "ab" * 20, "torrent_id": 3,
        "size": 10, "time_published": 1700000000000, "tags": ["gguf"],
        "is_model": True, "is_code": False, "is_dataset": False, "is_paper": False,
        "is_text_generation": False, "should_delete": False, "should_pause": False, "should_unpause": False,
    }
    value.update(changes)
    return value


def description(varnholt_id, name, torrent, category="Model"):
    """A resource as the hub describes it, for devhub's catalogue."""
    return {"category": category, "varnholt_id": varnholt_id, "namespace": "e2e", "name": name,
            "torrent": torrent, "size": 1, "time_published": 1700000000000, "tags": ["gguf"]}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class TempDir:
    def __init__(self):
        self.path = Path(tempfile.mkdtemp(prefix="velk-e2e-"))

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def free_port():
    """A loopback port free now, drawn below the kernel's ephemeral range: a port the kernel hands
    out itself can be taken by any outgoing connection before the server that was given it binds."""
    import random
    import socket
    ephemeral_low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    while True:
        port = random.randrange(10000, ephemeral_low)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


class HttpReply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as sent
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def request(port, method, path, body=None, headers=None, host="default"):
    """One request over its own connection; the Host header is ours to choose (None: none at all)."""
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host == "default":
            host = f"localhost:{port}"
        if host is not None:
            connection.putheader("Host", host)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        if body is not None:
            if isinstance(body, str):
                body = body.encode()
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        data = response.read()
        return HttpReply(response.status, response.getheaders(), data)
    finally:
        connection.close()


def answers_ping(port):
    """Whether a web server on `port` answers GET /api/ping with 200 now; refused counts as no."""
    try:
        return request(port, "GET", "/api/ping").status == 200
    except OSError:
        return False


def wait_until(predicate, timeout=30, poll=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(poll)
    return predicate()


class Devhub:
    """The stand-in hub (tools/devhub), on a free loopback port; stop() ends it."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["node", str(REPO / "tools" / "devhub" / "devhub.mjs"), "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=str(REPO))
        line = self.process.stdout.readline().decode()
        if "listening on " not in line:
            self.process.kill()
            raise RuntimeError("devhub did not start: " + line)
        self.url = line.split("listening on ")[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1])

    def call(self, method, path, body=None, headers=None):
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        return request(self.port, method, path, body=data, headers=headers, host=f"127.0.0.1:{self.port}")

    def record(self):
        return json.loads(self.call("GET", "/__control/record").body)

    def add_resources(self, descriptions):
        assert self.call("POST", "/__control/resources", descriptions).status == 200

    def put_file(self, name, data):
        assert self.call("PUT", f"/__control/file/{name}", data).status in (200, 201, 204)
        return f"{self.url}/files/{name}"

    def fail(self, **rule):
        assert self.call("POST", "/__control/fail", rule).status in (200, 204)

    def clear_failures(self):
        self.call("DELETE", "/__control/fail")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


def temp_dir_and_devhub(add_cleanup):
    """A temp folder and devhub, both ended by the clean-up given (a class's clean-ups run even when
    its set-up fails part way, so nothing is left running)."""
    tmp = TempDir()
    add_cleanup(tmp.cleanup)
    devhub = Devhub()
    add_cleanup(devhub.stop)
    return tmp, devhub


class NodeRuntime:
    """A runtime folder with a web port of its own, and the real binary run on it against devhub in
    the module's display. HOME and XDG_STATE_HOME lie in `home` (the folder's parent unless given).
    start() after stop() runs on the same folder."""

    def __init__(self, folder, devhub, home=None, seed_phrase=False):
        self.runtime = Path(folder)
        self.runtime.mkdir(parents=True, exist_ok=True)
        if seed_phrase:
            (self.runtime / ".keys").mkdir(mode=0o700)
            (self.runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
        self.home = Path(home) if home is not None else self.runtime.parent
        self.devhub = devhub
        self.port = free_port()
        self.node = None

    def save(self, **changes):
        """Writes save.sdb: default_save_state() with the changes given, its web server on this port."""
        (self.runtime / "save.sdb").write_text(compact(default_save_state(
            config={"network": {"host": "127.0.0.1", "port": self.port}}, **changes)))

    def start(self, **env):
        """Runs the node with the variables given on top of its own; returns it once it answers."""
        self.node = Node(self.runtime, display_name(), env=clean_env(
            DISPLAY=display_name(), HOME=str(self.home), VELK_HUB_URL=self.devhub.url,
            XDG_STATE_HOME=str(self.home / "state"), **env))
        self.node.wait_until_up(self.port)
        return self.node

    def stop(self):
        if self.node is not None:
            self.node.stop()
            self.node = None


def info_hash(torrent_bytes):
    """The hex SHA-1 of a single-file torrent's bencoded info dictionary (mktorrent's layout: info last)."""
    import hashlib
    start = torrent_bytes.index(b"4:info") + len(b"4:info")
    return hashlib.sha1(torrent_bytes[start:-1]).hexdigest()


def scrape_escape(hex_hash):
    """Every byte of an info-hash as %XX: opentracker reads a '+' as itself, not as a space."""
    return "".join("%" + hex_hash[i:i + 2] for i in range(0, len(hex_hash), 2))


class Swarm:
    """A loopback swarm: opentracker and one aria2c seeder of the files given."""

    def __init__(self, directory, files):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.names = list(files)
        for name, data in files.items():
            (self.directory / name).write_bytes(data)
        self.tracker_port = free_port()
        self.seeder_port = free_port()
        self.torrents = {}
        for name in self.names:
            torrent = self.directory / f"{name}.torrent"
            subprocess.run(["mktorrent", "-a", f"http://127.0.0.1:{self.tracker_port}/announce",
                            "-o", str(torrent), str(self.directory / name)], check=True, capture_output=True)
            self.torrents[name] = torrent.read_bytes()
        (self.directory / "whitelist.txt").write_text(
            "".join(info_hash(t) + "\n" for t in self.torrents.values()))
        self.tracker = subprocess.Popen(
            ["opentracker", "-i", "127.0.0.1", "-p", str(self.tracker_port), "-P", str(free_port()),
             "-d", str(self.directory), "-w", "whitelist.txt"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The tracker must be listening before aria2c's first announce. aria2c seeds the files it
        # is given without hashing them first, so that announce already counts it as a seeder.
        if not wait_until(self._tracker_listens, timeout=20, poll=0.05):
            self.tracker.kill()
            raise RuntimeError("opentracker did not start listening")
        self.seeder = subprocess.Popen(
            ["aria2c", "--seed-ratio=0.0", "--interface=127.0.0.1", "--enable-dht=false",
             "--bt-enable-lpd=false", "--enable-peer-exchange=false", f"--listen-port={self.seeder_port}",
             "--bt-seed-unverified=true", f"--dir={self.directory}", "--quiet=true",
             f"--log={self.directory / 'aria2c.log'}", "--log-level=notice",
             *[str(self.directory / f"{name}.torrent") for name in self.names]],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _tracker_listens(self):
        import socket
        if self.tracker.poll() is not None:
            raise RuntimeError("opentracker ended at start")
        try:
            socket.create_connection(("127.0.0.1", self.tracker_port), timeout=1).close()
            return True
        except OSError:
            return False

    def _missing_at_tracker(self, timeout):
        """The scrape reply of the first torrent the tracker does not list as seeded, or None."""
        import urllib.request
        for torrent in self.torrents.values():
            url = f"http://127.0.0.1:{self.tracker_port}/scrape?info_hash={scrape_escape(info_hash(torrent))}"
            last_reply = [b""]

            def seeded():
                try:
                    last_reply[0] = urllib.request.urlopen(url, timeout=5).read()
                    return b"8:completei1e" in last_reply[0]
                except OSError as error:
                    last_reply[0] = str(error).encode()
                    return False
            if not wait_until(seeded, timeout=timeout, poll=0.1):
                return last_reply[0]
        return None

    def wait_until_seeded(self, timeout=60):
        """Until the tracker lists the seeder for every torrent, so the first announce finds it."""
        missing = self._missing_at_tracker(timeout)
        if missing is not None:
            log = self.directory / "aria2c.log"
            raise RuntimeError(f"the seeder never reached the tracker (seeder exit {self.seeder.poll()}, last scrape "
                               f"{missing!r}); its log ends:\n" + (log.read_text()[-2000:] if log.exists() else "(none)"))

    def magnet(self, name):
        return (f"magnet:?xt=urn:btih:{info_hash(self.torrents[name])}&dn={name}"
                f"&x.pe=127.0.0.1:{self.seeder_port}")

    def stop(self):
        for process in (self.seeder, self.tracker):
            process.terminate()
        for process in (self.seeder, self.tracker):
            process.wait(10)
