"""The real node against clients that try to end it, grow it or starve it: oversized and endless
trailers, a flood of connections while it starts, readers and writers that pause or crawl."""

import os
import resource
import socket
import subprocess
import threading
import time
import unittest
from pathlib import Path

from velk_harness import setUpModule, tearDownModule, display_name  # noqa: F401
from velk_harness import (BINARY, TEST_PHRASE, Node, TempDir, Xvfb, answers_ping, clean_env, compact, default_save_state,
                          free_port, request, wait_until)

BODY_ROUTES = ("/api/chat_add_session", "/api/chat_add_message", "/api/update_settings", "/api/open_link")
# The server's no-progress limit on a transfer, and the most its check may lag behind it.
STALL_LIMIT = 60
WATCH_LAG = 5


def runtime_folder(tmp, port):
    runtime = tmp.path / "runtime"
    (runtime / ".keys").mkdir(parents=True, mode=0o700)
    (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
    (runtime / "save.sdb").write_text(compact(default_save_state(
        config={"network": {"host": "127.0.0.1", "port": port}})))
    return runtime


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def read_reply(connection):
    """(status, body length, whether the connection then ended) of one reply read to its end."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            raise AssertionError(f"the connection ended before the head: {data[:200]!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), head, body


def chunked_post(port, path, trailer_lines, body=b"{}"):
    """A chunked POST of `body` whose last chunk carries the trailer lines; gives the status of
    the reply, None when none came, once the server has closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as connection:
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n"
                f"Connection: close\r\n\r\n{len(body):x}\r\n").encode() + body + b"\r\n0\r\n"
        try:
            connection.sendall(head)
            for line in trailer_lines:
                connection.sendall(line + b"\r\n")
            connection.sendall(b"\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused part way: the reply, if any, is still to be read
        data = b""
        try:
            while chunk := connection.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None
        return status


class OneNode(unittest.TestCase):
    """One node for the whole class, on a port of its own."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.port = free_port()
        cls.runtime = runtime_folder(cls.tmp, cls.port)
        cls.node = Node(cls.runtime, display_name(),
                        env=clean_env(DISPLAY=display_name(), HOME=str(cls.tmp.path)))
        cls.addClassCleanup(cls.node.stop)
        cls.node.wait_until_up(cls.port)


class Trailers(OneNode):

    def assert_alive(self):
        self.assertIsNone(self.node.process.poll(), self.node.output())
        self.assertEqual(request(self.port, "GET", "/api/ping").body, b"pong")

    def test_a_trailer_field_larger_than_a_head_is_refused_and_the_node_goes_on(self):
        for path in (*BODY_ROUTES, "/api/node_add_resource/some-id"):
            for line in (b"X: " + b"a" * 65_535, b"X" * 70_000 + b": a", b"X: " + b"a" * 9_000):
                with self.subTest(path=path, length=len(line)):
                    status = chunked_post(self.port, path, [line])
                    if path.startswith("/api/node_add_resource"):
                        # A GET route: its POST matches nothing and its body is never read.
                        self.assertEqual(status, 404)
                    else:
                        self.assertIn(status, (400, 413))
                    self.assert_alive()
        self.assertNotIn("terminate called", self.node.output())

    def test_trailers_within_the_bound_still_pass(self):
        body = compact({"name": "with trailers"}).encode()
        status = chunked_post(self.port, "/api/chat_add_session", [b"X-Check: 1", b"X-Other: " + b"c" * 7_000], body)
        self.assertEqual(status, 200)

    def test_endless_trailer_fields_do_not_grow_the_node(self):
        before = resident_bytes(self.node.process.pid)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], resident_bytes(self.node.process.pid))
                time.sleep(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            field = b"X-Fill: " + b"b" * 60_000
            senders = [threading.Thread(target=chunked_post, args=(self.port, "/api/chat_add_session",
                                                                     [field] * 2_000)) for _ in range(4)]
            for sender in senders:
                sender.start()
            for sender in senders:
                sender.join(60)
        finally:
            stop.set()
            sampler.join()
        self.assert_alive()
        self.assertLess(peak[0] - before, 64 << 20, f"the node grew from {before} to {peak[0]} bytes")
        self.assertLess(resident_bytes(self.node.process.pid) - before, 64 << 20)


class SlowPeers(OneNode):
    """Transfers that pause or crawl go on; one that stalls for good is ended."""

    def connect(self, receive_buffer=None):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        connection.settimeout(STALL_LIMIT + 30)
        connection.connect(("127.0.0.1", self.port))
        return connection

    def test_paused_crawling_and_stalled_transfers(self):
        size = 20_000_000
        big_file = os.urandom(size)
        (self.runtime / "static" / "large.bin").write_bytes(big_file)
        page_text = ("a line of a long page\n" * (size // 22 + 1))[:size]
        (self.runtime / "templates" / "node.html").write_text(page_text)
        results = {}

        def get(connection, path):
            connection.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())

        def read_body(connection, expected_length, pace=None):
            status, head, body = read_reply(connection)
            parts = [body]
            received = len(body)
            while received < expected_length:
                chunk = connection.recv(65536 if pace is None else 4096)
                if not chunk:
                    break
                parts.append(chunk)
                received += len(chunk)
                if pace:
                    time.sleep(pace)
            return status, b"".join(parts)

        def paused(path, expected):
            with self.connect() as connection:
                get(connection, path)
                time.sleep(35)
                status, body = read_body(connection, len(expected))
                results[("paused", path)] = (status, len(body), body == expected)

        def crawling():
            # About 50 s for the whole file: longer than any limit on a whole transfer would be.
            with self.connect(receive_buffer=4096) as connection:
                get(connection, "/static/large.bin")
                status, body = read_body(connection, size, pace=0.01)
                results["crawling"] = (status, len(body), body == big_file)

        def stalled():
            with self.connect(receive_buffer=4096) as connection:
                get(connection, "/static/large.bin")
                time.sleep(STALL_LIMIT + WATCH_LAG + 5)
                received = 0
                try:
                    while chunk := connection.recv(65536):
                        received += len(chunk)
                except (ConnectionResetError, socket.timeout):
                    pass
                results["stalled"] = received

        def slow_upload():
            # A body that trickles in steadily for longer than any limit on the whole of it.
            body = compact({"name": "x" * 2_000}).encode()
            with self.connect() as connection:
                connection.sendall((f"POST /api/chat_add_session HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                                    f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode())
                for start in range(0, len(body), 50):
                    connection.sendall(body[start:start + 50])
                    time.sleep(1)
                status, _, _ = read_reply(connection)
                results["slow_upload"] = status

        threads = [threading.Thread(target=paused, args=("/static/large.bin", big_file)),
                   threading.Thread(target=paused, args=("/node", page_text.encode())),
                   threading.Thread(target=crawling), threading.Thread(target=stalled),
                   threading.Thread(target=slow_upload)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        self.assertEqual(results[("paused", "/static/large.bin")], (200, size, True))
        self.assertEqual(results[("paused", "/node")], (200, size, True))
        self.assertEqual(results["crawling"], (200, size, True))
        self.assertLess(results["stalled"], size, "a reader that never reads was never let go")
        self.assertEqual(results["slow_upload"], 200)
        self.assertIsNone(self.node.process.poll())


class ConnectionFlood(unittest.TestCase):
    """Thousands of connections in the first seconds, with the common limit of 1,024 descriptors."""

    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.cleanup)
        self.port = free_port()
        self.runtime = runtime_folder(self.tmp, self.port)
        # The flood's own sockets need more than the usual limit.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.display = Xvfb()
        self.addCleanup(self.display.stop)

    def test_a_flood_right_after_start_ends_nothing(self):
        def common_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

        output_path = self.tmp.path / "node.out"
        with open(output_path, "wb") as output:
            node = subprocess.Popen(
                [str(BINARY), "run", "-r", str(self.runtime)],
                env=clean_env(DISPLAY=self.display.display, HOME=str(self.tmp.path)),
                stdout=output, stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=common_limit)
        self.addCleanup(lambda: (os.killpg(node.pid, 9), node.wait(10)))
        started = time.monotonic()
        saved_before = (self.runtime / "save.sdb").read_bytes()

        flood = []
        self.addCleanup(lambda: [connection.close() for connection in flood])
        while len(flood) < 3_000 and time.monotonic() - started < 2:
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            connection.setblocking(False)
            if connection.connect_ex(("127.0.0.1", self.port)) in (0, 115):  # EINPROGRESS
                flood.append(connection)
            else:
                connection.close()
                time.sleep(0.001)
        self.assertEqual(len(flood), 3_000, "the flood could not be opened in time")

        def output():
            return output_path.read_text(errors="replace")

        # The window comes 2 s after start; the saver's first pass 5 s after start.
        def window_shown():
            listing = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                                     env={**os.environ, "DISPLAY": self.display.display}).stdout
            return '"Velk Studio"' in listing
        self.assertTrue(wait_until(lambda: window_shown() or node.poll() is not None, timeout=60), output())
        self.assertIsNone(node.poll(), output())
        self.assertTrue(wait_until(lambda: (self.runtime / "save.sdb").read_bytes() != saved_before
                                   or node.poll() is not None, timeout=30), output())
        # Every connection of the flood gets served or let go; the node answers afterwards.
        for connection in flood:
            connection.close()
        flood.clear()
        self.assertTrue(wait_until(lambda: answers_ping(self.port), timeout=30), output())
        self.assertIsNone(node.poll(), output())
        self.assertNotIn("Too many open files", output())
        self.assertNotIn("Error while running velk application", output())


class InheritedSockets(unittest.TestCase):
    """A program started by any thread at any moment inherits none of the server's sockets: they
    are close-on-exec from the call that makes them, not from a second call a moment later."""

    def test_server_sockets_are_made_close_on_exec(self):
        tmp = TempDir()
        self.addCleanup(tmp.cleanup)
        port = free_port()
        runtime = runtime_folder(tmp, port)
        trace_path = tmp.path / "trace.txt"
        output_path = tmp.path / "node.out"
        with open(output_path, "wb") as output:
            node = subprocess.Popen(
                ["strace", "-f", "-qq", "-e", "trace=socket,bind,accept,accept4", "-o", str(trace_path),
                 str(BINARY), "run", "-r", str(runtime)],
                env=clean_env(DISPLAY=display_name(), HOME=str(tmp.path)), stdout=output,
                stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(node.pid, 9), node.wait(10)))
        self.assertTrue(wait_until(lambda: answers_ping(port), timeout=60), output_path.read_text())
        for _ in range(3):
            self.assertEqual(request(port, "GET", "/api/ping").status, 200)
        trace = trace_path.read_text()

        made = {}  # descriptor -> the socket() line that made it, latest first
        listening = None
        for line in trace.splitlines():
            call = line.split(None, 1)[1] if line[:1].isdigit() else line
            if call.startswith("socket(") and "=" in call:
                made[call.rsplit("=", 1)[1].strip()] = call
            elif call.startswith("bind(") and f"htons({port})" in call and call.rstrip().endswith("= 0"):
                listening = call[len("bind("):].split(",", 1)[0]
        self.assertIsNotNone(listening, trace[-2000:])
        self.assertIn("SOCK_CLOEXEC", made[listening])
        accepts = [line for line in trace.splitlines() if f"accept4({listening}," in line or
                   f"accept({listening}," in line]
        taken = [line for line in accepts if not line.rstrip().endswith(("EAGAIN (Resource temporarily unavailable)",
                                                                          "<unfinished ...>"))]
        self.assertGreaterEqual(len(taken), 3, accepts)
        for line in accepts:
            self.assertIn("accept4(", line)
            if "<unfinished" not in line:
                self.assertIn("SOCK_CLOEXEC", line)


def borrowed_descriptor(pid, fd):
    """A duplicate of another process's descriptor (pidfd_getfd): the same open socket."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        duplicate = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd on x86_64
        if duplicate < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
        return duplicate
    finally:
        os.close(pidfd)


def listening_socket_of(pid, port):
    """The descriptor number in that process of its socket listening on the loopback port."""
    inodes = set()
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(f":{port:04X}") and fields[3] == "0A":  # LISTEN
            inodes.add(fields[9])
    for entry in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(entry)
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return int(entry.name)
    raise AssertionError(f"no socket of {pid} listens on {port}")


class ServerEnd(unittest.TestCase):
    def test_a_web_server_that_stops_accepting_ends_the_node_with_an_error(self):
        tmp = TempDir()
        self.addCleanup(tmp.cleanup)
        port = free_port()
        node = Node(runtime_folder(tmp, port), display_name(),
                    env=clean_env(DISPLAY=display_name(), HOME=str(tmp.path)))
        self.addCleanup(node.stop)
        node.wait_until_up(port)
        # Its listening socket, shut down from outside: accepting fails for good.
        borrowed = borrowed_descriptor(node.process.pid, listening_socket_of(node.process.pid, port))
        with socket.socket(fileno=borrowed) as listening:
            listening.shutdown(socket.SHUT_RDWR)
        self.assertEqual(node.process.wait(30), 1, node.output())
        last = node.output().splitlines()[-1]
        self.assertTrue(last.startswith("[ERROR] ") and "stopped accepting" in last, node.output())


if __name__ == "__main__":
    unittest.main()
