"""The chat end to end through the real binary: a GGUF model file already in its download folder,
pinned in save.sdb with its .torrent served by devhub, comes back to Seeding after the start-up
check; the chat state offers it; mounting starts `python3 -m llama_cpp.server --model FILE` (the
stand-in package tests/llama_cpp, since the real one cannot be installed here) in the runtime
directory; the stand-in answers on the fixed 127.0.0.1:8000; a new mount replaces the server and an
unmount ends it. Sessions and messages go through the same node.

The model server's port is fixed, so this module takes a lock file for port 8000 and refuses to
start while anything else listens there; under ctest the test also carries RESOURCE_LOCK port8000."""

import fcntl
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from velk_harness import setUpModule as harness_set_up_module  # noqa: F401
from velk_harness import tearDownModule as harness_tear_down_module
from velk_harness import REPO, NodeRuntime, request, resource, temp_dir_and_devhub, wait_until

MODEL_PORT = 8000
PORT_LOCK = "/tmp/velk-port8000.lock"
MODEL_NAME = "My Model"  # capitals and a blank: the page sends the exact name

_port_lock = None


def port_in_use(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def setUpModule():
    global _port_lock
    _port_lock = open(PORT_LOCK, "w")
    fcntl.flock(_port_lock, fcntl.LOCK_EX)
    # Outside ctest another test may still hold the port for a while.
    if not wait_until(lambda: not port_in_use(MODEL_PORT), timeout=180, poll=0.5):
        fcntl.flock(_port_lock, fcntl.LOCK_UN)
        raise RuntimeError("port 8000 is taken: another model server runs beside this test")
    harness_set_up_module()


def tearDownModule():
    harness_tear_down_module()
    fcntl.flock(_port_lock, fcntl.LOCK_UN)
    _port_lock.close()


# Seizes a process with ptrace and lets go when its standard input closes (or it is killed). The
# end of a traced process is its tracer's to collect first: until the tracer lets go, the killed
# process stays a zombie that its own parent cannot reap, as a server slow to end would be.
TRACER = """
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
PTRACE_SEIZE = 0x4206
if libc.ptrace(PTRACE_SEIZE, int(sys.argv[1]), None, None) != 0:
    sys.exit("cannot trace: errno %d" % ctypes.get_errno())
print("seized", flush=True)
sys.stdin.read()
"""


def process_state(pid):
    """The state letter of a process ("Z" for a zombie), None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat_file:
            return stat_file.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


class ChatThroughTheBinary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.devhub = temp_dir_and_devhub(cls.addClassCleanup)
        cls.velk = NodeRuntime(cls.tmp.path / "runtime", cls.devhub, seed_phrase=True)
        cls.runtime, cls.port = cls.velk.runtime, cls.velk.port

        # The model file in its download folder, and its torrent on the hub.
        folder = cls.runtime / "resources" / f"acme-{MODEL_NAME}"
        folder.mkdir(parents=True)
        cls.model_file = folder / MODEL_NAME
        cls.model_file.write_bytes(b"GGUF" + os.urandom(300_000))
        torrent = cls.tmp.path / "model.torrent"
        subprocess.run(["mktorrent", "-a", "http://127.0.0.1:9/announce", "-o", str(torrent), str(cls.model_file)],
                       check=True, capture_output=True)
        torrent_url = cls.devhub.put_file("model.torrent", torrent.read_bytes())

        resources = [
            resource(namespace="acme", name=MODEL_NAME, varnholt_id="chat-1", torrent=torrent_url, tags=["llm", "gguf"]),
            # Never finishes (nobody seeds it): neither offered nor mountable.
            resource(namespace="acme", name="unfinished", varnholt_id="chat-2",
                     torrent="magnet:?xt=urn:btih:" + "cd" * 20),
        ]
        cls.velk.save(resources=resources)

        cls.record = cls.tmp.path / "llama-record.json"
        # A link opener that only notes the link.
        cls.bin = cls.tmp.path / "bin"
        cls.bin.mkdir()
        cls.opened = cls.tmp.path / "opened.txt"
        opener = cls.bin / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{cls.opened}"\n')
        opener.chmod(0o755)
        cls.addClassCleanup(cls.stop_node)
        cls.node = cls.velk.start(
            # python3 found as itself, not through a wrapper that re-executes it
            PATH=f"{cls.bin}:/usr/bin:/bin",
            PYTHONPATH=str(REPO / "tests" / "llama_cpp"),
            VELK_FAKE_LLAMA_RECORD=str(cls.record))

    @classmethod
    def stop_node(cls):
        cls.velk.stop()  # its whole process group, the model server included
        try:
            pid = json.loads(cls.record.read_text())["pid"]
            os.kill(pid, 9)
        except (OSError, ValueError, KeyError):
            pass
        wait_until(lambda: not port_in_use(MODEL_PORT), timeout=10)

    def get(self, path):
        return request(self.port, "GET", path)

    def post(self, path, value):
        return request(self.port, "POST", path, body=json.dumps(value),
                       headers={"Content-Type": "application/json"})

    def chat_state(self):
        reply = self.get("/api/get_chat_state")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("Content-Type"), "application/json")
        return json.loads(reply.body)

    def read_record(self):
        self.assertTrue(wait_until(self.record.exists, timeout=20), "the model server never started")
        return json.loads(self.record.read_text())

    def stream_from_model_server(self, text):
        """What the chat page does: a cross-origin streamed completion from 127.0.0.1:8000."""
        origin = f"http://localhost:{self.port}"
        connection = http.client.HTTPConnection("127.0.0.1", MODEL_PORT, timeout=20)
        try:
            connection.request("OPTIONS", "/v1/chat/completions", headers={
                "Origin": origin, "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": "content-type"})
            preflight = connection.getresponse()
            preflight.read()
            self.assertEqual(preflight.status, 200)
            self.assertEqual(preflight.getheader("Access-Control-Allow-Origin"), "*")
            body = json.dumps({"messages": [{"role": "system", "content": "p"}, {"role": "user", "content": text}],
                               "stream": True, "max_tokens": 20000, "temperature": 0.7})
            connection.request("POST", "/v1/chat/completions", body=body,
                               headers={"Origin": origin, "Content-Type": "application/json"})
            reply = connection.getresponse()
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.getheader("Access-Control-Allow-Origin"), "*")
            self.assertEqual(reply.getheader("Content-Type"), "text/event-stream")
            stream = reply.read().decode()
        finally:
            connection.close()
        answer, done = "", False
        for line in stream.split("\n"):
            line = line.strip()
            if line == "data: [DONE]":
                done = True
            elif line.startswith("data: {"):
                choice = json.loads(line[len("data: "):])["choices"][0]
                if choice.get("finish_reason") is None and choice["delta"].get("content") is not None:
                    answer += choice["delta"]["content"]
        self.assertTrue(done)
        return answer

    def test_mount_chat_and_unmount(self):
        # Start-up brings the pinned model back to Seeding from the file on disk; then it is offered.
        self.assertTrue(wait_until(lambda: self.chat_state()["models"], timeout=60), self.node.output()[-3000:])
        state = self.chat_state()
        self.assertEqual([model["name"] for model in state["models"]], [MODEL_NAME])
        self.assertEqual(state["models"][0]["status"], "Seeding")
        self.assertEqual(list(state), ["models", "state"])
        self.assertEqual(state["state"], {"mount_status": "Unmounted", "namespace": "", "name": "", "sessions": []})

        # Nothing started yet: unmount fails and changes nothing.
        self.assertFalse(200 <= self.get("/api/unmount_model").status < 300)
        # Names the page used to send, and a model that is not seeding, mount nothing.
        for name in ("my-model", "my%20model", "unfinished"):
            with self.subTest(name=name):
                reply = self.get(f"/api/mount_model/{name}")
                self.assertFalse(200 <= reply.status < 300)
                self.assertEqual(reply.body, b"")
        self.assertFalse(self.record.exists())

        # Mount by the exact name, percent-encoded as a path segment.
        result = {}
        began = time.monotonic()
        mounting = threading.Thread(target=lambda: result.update(reply=self.get("/api/mount_model/My%20Model")))
        mounting.start()
        seen, fastest_poll = set(), 10.0
        while mounting.is_alive():
            polled = time.monotonic()
            seen.add(self.chat_state()["state"]["mount_status"])
            fastest_poll = min(fastest_poll, time.monotonic() - polled)
            time.sleep(0.05)
        mounting.join()
        self.assertGreaterEqual(time.monotonic() - began, 2.0)
        self.assertEqual((result["reply"].status, result["reply"].body), (200, b"OK"))
        self.assertIn("Mounting", seen)
        self.assertLess(fastest_poll, 0.5, "the mount's wait holds up no other request")
        state = self.chat_state()["state"]
        self.assertEqual((state["mount_status"], state["namespace"], state["name"]), ("Mounted", "acme", MODEL_NAME))
        self.assertIn(f"[INFO] mounting model: {MODEL_NAME}\n", self.node.output())
        self.assertIn("[INFO] model mounted\n", self.node.output())

        started = self.read_record()
        self.assertEqual(started["argv"], ["python3", "-m", "llama_cpp.server", "--model",
                                           f"{self.runtime}/resources/acme-{MODEL_NAME}/{MODEL_NAME}"])
        self.assertEqual(started["cwd"], os.path.realpath(self.runtime))
        self.assertTrue(started["model_exists"])
        self.assertEqual(started["stdout"], "/dev/null")
        self.assertEqual(started["ppid"], self.node.process.pid)
        self.assertEqual([d["fd"] for d in started["descriptors"] if d["fd"] > 2], [],
                         "the node's sockets and files stay out of the child")
        first = started["pid"]

        # The page's conversation, against the server the node started.
        self.assertTrue(wait_until(lambda: port_in_use(MODEL_PORT), timeout=10))
        self.assertEqual(self.stream_from_model_server("héllo ✓ wörld"), "echo: héllo ✓ wörld")
        self.assertEqual(self.post("/api/chat_add_session", {"name": "new chat"}).status, 200)
        self.assertEqual(self.post("/api/chat_add_message",
                                   {"session_index": 0, "role": "user", "content": "héllo ✓ wörld and more"}).status, 200)
        self.assertEqual(self.post("/api/chat_add_message",
                                   {"session_index": 0, "role": "assistant", "content": "echo"}).status, 200)
        session = self.chat_state()["state"]["sessions"][0]
        self.assertEqual(session["name"], "héllo ✓ wörld an...")
        self.assertEqual([m["role"] for m in session["messages"]], ["system", "user", "assistant"])
        self.assertEqual(session["messages"][0]["content"], "You are a helpful assistant.")
        self.assertFalse(200 <= self.post("/api/chat_add_message",
                                          {"session_index": 1, "role": "user", "content": "x"}).status < 300)

        # A second mount terminates the running server before it starts the next one.
        self.record.unlink()
        self.assertEqual(self.get("/api/mount_model/My%20Model").body, b"OK")
        second = self.read_record()["pid"]
        self.assertNotEqual(second, first)
        self.assertTrue(process_gone(first), "the replaced server is terminated and reaped")
        self.assertEqual(self.stream_from_model_server("again"), "echo: again")

        # Unmount ends it; a second unmount finds it ended and still answers OK.
        for _ in range(2):
            reply = self.get("/api/unmount_model")
            self.assertEqual((reply.status, reply.body), (200, b"OK"))
            self.assertEqual(self.chat_state()["state"]["mount_status"], "Unmounted")
        self.assertTrue(wait_until(lambda: process_gone(second), timeout=5))
        self.assertTrue(wait_until(lambda: not port_in_use(MODEL_PORT), timeout=5))
        self.assertIn(f"[INFO] unmounting model: {MODEL_NAME}\n", self.node.output())

        # The sessions reach save.sdb with the rest of the state.
        def saved_session_names():
            try:
                saved = json.loads((self.runtime / "save.sdb").read_text())
            except ValueError:
                return None
            return [s["name"] for s in saved["chat"]["sessions"]]
        self.assertTrue(wait_until(lambda: saved_session_names() == ["héllo ✓ wörld an..."], timeout=12))
        self.assertEqual(self.get("/api/chat_delete_session/0").status, 200)
        self.assertEqual(self.chat_state()["state"]["sessions"], [])

    def children(self):
        """(pid, program name, state, command line) of each child of the node, from /proc."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat_file:
                    name, fields = stat_file.read().rsplit(")", 1)
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    words = cmdline.read()
            except OSError:
                continue
            fields = fields.split()
            if int(fields[1]) == self.node.process.pid:
                yield int(entry), name.split("(", 1)[1], fields[0], words

    def model_servers(self):
        """The node's model-server children now running (zombies excluded), by pid."""
        return [pid for pid, _, state, words in self.children() if state != "Z" and b"llama_cpp.server" in words]

    def zombie_servers(self):
        """The node's model-server children that ended and were not reaped, by pid. A zombie keeps
        no command line, only its program's name; python3 runs nothing else for the node."""
        return [pid for pid, name, state, _ in self.children() if state == "Z" and name == "python3"]

    def unmount_and_settle(self):
        """Ends the held server, if any, and waits until no server of the node runs or holds the port.
        Each test that mounts leaves the node so."""
        self.get("/api/unmount_model")
        self.assertTrue(wait_until(lambda: not self.model_servers(), timeout=20), self.model_servers())
        self.assertTrue(wait_until(lambda: not port_in_use(MODEL_PORT), timeout=20))
        self.record.unlink(missing_ok=True)

    def start_tracer(self, pid):
        tracer = subprocess.Popen([sys.executable, "-c", TRACER, str(pid)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

        def let_go():
            tracer.stdin.close()
            tracer.wait(20)
            tracer.stdout.close()
        self.addCleanup(let_go)
        self.assertEqual(tracer.stdout.readline().strip(), "seized")
        return let_go

    def test_server_that_ends_by_itself_is_reaped(self):
        self.addCleanup(self.unmount_and_settle)
        self.assertTrue(wait_until(lambda: self.chat_state()["models"], timeout=60), self.node.output()[-3000:])
        self.assertTrue(wait_until(lambda: not port_in_use(MODEL_PORT), timeout=20))
        # The port taken, the server the mount starts cannot listen and ends by itself.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", MODEL_PORT))
            taken.listen()
            reply = self.get("/api/mount_model/My%20Model")
            self.assertEqual((reply.status, reply.body), (200, b"OK"))
            self.assertTrue(wait_until(lambda: not self.model_servers() and not self.zombie_servers(), timeout=20),
                            f"running {self.model_servers()}, zombies {self.zombie_servers()}")
        self.assertEqual(self.chat_state()["state"]["mount_status"], "Mounted", "its end is not noticed")

    def test_replaced_server_ends_without_holding_up_other_requests(self):
        self.addCleanup(self.unmount_and_settle)
        self.assertTrue(wait_until(lambda: self.chat_state()["models"], timeout=60), self.node.output()[-3000:])
        self.record.unlink(missing_ok=True)
        self.assertEqual(self.get("/api/mount_model/My%20Model").body, b"OK")
        first = self.read_record()["pid"]
        let_go = self.start_tracer(first)

        self.record.unlink()
        mount = {}
        mounting = threading.Thread(target=lambda: mount.update(reply=self.get("/api/mount_model/My%20Model")),
                                    daemon=True)
        mounting.start()
        self.assertTrue(wait_until(lambda: process_state(first) == "Z", timeout=20), "the mount kills the old server")
        polled = {}

        def poll():
            try:
                polled["reply"] = self.get("/api/get_chat_state")
            except OSError as error:
                polled["error"] = error
        polling = threading.Thread(target=poll, daemon=True)
        polling.start()
        polling.join(timeout=30)
        self.assertEqual(process_state(first), "Z", "the old server is not gone yet")
        self.assertIn("reply", polled, "the chat state waited for the old server's end")
        self.assertEqual(json.loads(polled["reply"].body)["state"]["mount_status"], "Mounting")

        # The new server starts once the old one has ended, collected or not.
        mounting.join(timeout=30)
        self.assertEqual((mount["reply"].status, mount["reply"].body), (200, b"OK"))
        second = self.read_record()["pid"]
        self.assertNotEqual(second, first)
        self.assertEqual(self.model_servers(), [second])
        # Let go, the old server is collected by the node.
        let_go()
        self.assertTrue(wait_until(lambda: process_state(first) is None, timeout=20), process_state(first))
        self.assertEqual(self.zombie_servers(), [])

    def test_mount_waits_hold_no_thread(self):
        self.addCleanup(self.unmount_and_settle)
        self.assertTrue(wait_until(lambda: self.chat_state()["models"], timeout=60), self.node.output()[-3000:])
        mounts_logged = self.node.output().count(f"[INFO] mounting model: {MODEL_NAME}\n")
        count = 24  # more than the threads that run local work that may block
        finished = []  # (what, status) in the order the replies came
        lock = threading.Lock()

        def call(what, method, path, body=None):
            reply = request(self.port, method, path, body=body)
            with lock:
                finished.append((what, reply.status))
        mounts = [threading.Thread(target=call, args=("mount", "GET", "/api/mount_model/My%20Model"))
                  for _ in range(count)]
        for mount in mounts:
            mount.start()
        # Every mount has begun; each then waits at least its 2 seconds.
        self.assertTrue(wait_until(lambda: self.node.output().count(f"[INFO] mounting model: {MODEL_NAME}\n")
                                   - mounts_logged >= count, timeout=20))
        link = "https://example.com/while-mounting"
        call("link", "POST", "/api/open_link", body=link)
        for mount in mounts:
            mount.join()
        self.assertEqual(finished[0], ("link", 200), "a link waited for the mounts: " + repr(finished[:3]))
        self.assertIn(link, self.opened.read_text().splitlines())
        # A mount stands unless a later one replaced its server during its wait.
        statuses = [status for what, status in finished if what == "mount"]
        self.assertLessEqual(set(statuses), {200, 409}, statuses)
        self.assertIn(200, statuses)
        self.assertEqual(self.chat_state()["state"]["mount_status"], "Mounted")
        self.assertEqual(len(self.model_servers()), 1, self.model_servers())
        self.assertEqual(self.get("/api/unmount_model").status, 200)
        self.assertTrue(wait_until(lambda: not self.model_servers() and not self.zombie_servers(), timeout=20),
                        f"running {self.model_servers()}, zombies {self.zombie_servers()}")

    def test_two_mounts_at_once_leave_state_and_server_in_agreement(self):
        self.assertTrue(wait_until(lambda: self.chat_state()["models"], timeout=60), self.node.output()[-3000:])
        self.record.unlink(missing_ok=True)
        replies = []
        mounts = [threading.Thread(target=lambda: replies.append(self.get("/api/mount_model/My%20Model")))
                  for _ in range(3)]
        for mount in mounts:
            mount.start()
        for mount in mounts:
            mount.join()
        statuses = sorted(reply.status for reply in replies)
        self.assertEqual(statuses, [200, 409, 409], "one mount stands, the others were overtaken")
        self.assertEqual(self.chat_state()["state"]["mount_status"], "Mounted")
        servers = self.model_servers()
        self.assertEqual(len(servers), 1, servers)
        # The one running is the one that holds the port, and it answers.
        self.assertTrue(wait_until(lambda: self.record.exists() and self.read_record()["pid"] == servers[0],
                                   timeout=20), self.record.read_text() if self.record.exists() else "no record")
        self.assertEqual(self.stream_from_model_server("only one"), "echo: only one")
        self.assertEqual(self.model_servers(), servers)

        # An unmount while a mount waits ends that mount's server; the state never says Mounted.
        result = {}
        mounting = threading.Thread(target=lambda: result.update(reply=self.get("/api/mount_model/My%20Model")))
        mounting.start()
        self.assertTrue(wait_until(lambda: self.chat_state()["state"]["mount_status"] == "Mounting", timeout=5))
        self.assertEqual(self.get("/api/unmount_model").status, 200)
        mounting.join()
        self.assertFalse(200 <= result["reply"].status < 300)
        self.assertEqual(self.chat_state()["state"]["mount_status"], "Unmounted")
        self.assertTrue(wait_until(lambda: not self.model_servers(), timeout=5), self.model_servers())
        self.assertTrue(wait_until(lambda: not port_in_use(MODEL_PORT), timeout=5))
        self.record.unlink(missing_ok=True)


if __name__ == "__main__":
    unittest.main()
