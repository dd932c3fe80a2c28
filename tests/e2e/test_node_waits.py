"""The node's torrents do not wait on each other, end to end on loopback: devhub as the hub,
opentracker and an aria2c seeder as the swarm, a host of torrent files that never answers, and the
real binary pinning, seeding and restarting."""

import json
import os
import socket
import threading
import time
import unittest

from velk_harness import setUpModule, tearDownModule  # noqa: F401
from velk_harness import NodeRuntime, Swarm, description, request, temp_dir_and_devhub, wait_until

SILENT_LINKS = 8


class SilentHost:
    """A loopback HTTP host that takes every connection and its request and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return  # closed by stop()
            self.connections.append(connection)

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.listener.close()
        self.thread.join(5)
        for connection in self.connections:
            connection.close()


class NodeWithRuntime(NodeRuntime):
    """A runtime folder of its own, with a home apart, and the node running on it."""

    def __init__(self, tmp, name, devhub):
        super().__init__(tmp.path / name, devhub, home=tmp.path / f"{name}-home", seed_phrase=True)
        self.save()

    def get(self, path):
        return request(self.port, "GET", path)

    def pin(self, varnholt_id):
        reply = self.get(f"/api/node_add_resource/{varnholt_id}")
        assert (reply.status, reply.body) == (200, b"OK"), (reply.status, reply.body)

    def resource(self, varnholt_id):
        for item in json.loads(self.get("/api/get_pinned_resources").body):
            if item["varnholt_id"] == varnholt_id:
                return item
        return None

    def seconds_until_seeding(self, varnholt_id, since, timeout=90):
        def seeding():
            item = self.resource(varnholt_id)
            return item is not None and item["status"] == "Seeding"
        if not wait_until(seeding, timeout=timeout, poll=0.05):
            raise AssertionError(f"{varnholt_id} never seeded:\n{self.node.output()[-3000:]}")
        return time.monotonic() - since


class TorrentsDoNotWaitOnEachOther(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.devhub = temp_dir_and_devhub(cls.addClassCleanup)
        cls.silent = SilentHost()
        cls.addClassCleanup(cls.silent.stop)
        cls.files = {"healthy.gguf": os.urandom(3_000_000), "other.gguf": os.urandom(1_000_000)}
        cls.swarm = Swarm(cls.tmp.path / "swarm", cls.files)
        cls.addClassCleanup(cls.swarm.stop)
        cls.swarm.wait_until_seeded()
        healthy = cls.devhub.put_file("healthy.torrent", cls.swarm.torrents["healthy.gguf"])
        cls.devhub.add_resources([
            description("healthy", "healthy.gguf", healthy),
            *[description(f"silent-{i}", f"silent-{i}.gguf", cls.silent.url(f"{i}.torrent"))
              for i in range(SILENT_LINKS)],
            # Two resources of one folder with different torrents.
            description("twin-1", "twin.gguf", cls.swarm.magnet("healthy.gguf")),
            description("twin-2", "twin.gguf", cls.swarm.magnet("other.gguf")),
        ])

    def node(self, name):
        node = NodeWithRuntime(self.tmp, name, self.devhub)
        self.addCleanup(node.stop)
        node.start()
        return node

    def assert_seeds_while_the_silent_links_are_asked(self, node):
        """The healthy resource reaches Seeding while the node still waits on every silent link: a
        node that waited for them would first see each one fail at the end of its 30-second limit."""
        node.seconds_until_seeding("healthy", time.monotonic())
        self.assertNotIn("Cannot fetch torrent", node.node.output())
        for i in range(SILENT_LINKS):
            item = node.resource(f"silent-{i}")
            self.assertEqual((item["status"], item["download_progress"]), ("Downloading", "0.00%"))

    def test_links_that_never_answer_do_not_delay_a_healthy_resource_also_after_a_restart(self):
        crowded = self.node("crowded")
        asked_before = len(self.silent.connections)
        for i in range(SILENT_LINKS):
            crowded.pin(f"silent-{i}")
        self.assertTrue(wait_until(lambda: len(self.silent.connections) >= asked_before + SILENT_LINKS, timeout=30),
                        "the node asks every silent link at once")
        crowded.pin("healthy")
        self.assert_seeds_while_the_silent_links_are_asked(crowded)

        # A restart adds every resource again, the silent ones first (the list's order), from what
        # a saver pass wrote; the files lie in their folders.
        def saved():
            text = (crowded.runtime / "save.sdb").read_text()
            return [item["varnholt_id"] for item in json.loads(text)["resources"]]
        expected = [f"silent-{i}" for i in range(SILENT_LINKS)] + ["healthy"]
        self.assertTrue(wait_until(lambda: saved() == expected, timeout=60, poll=0.1), saved())
        crowded.stop()
        crowded.start()
        self.assertTrue(wait_until(lambda: len(self.silent.connections) >= asked_before + 2 * SILENT_LINKS, timeout=30),
                        "every silent link is asked again at each start")
        self.assert_seeds_while_the_silent_links_are_asked(crowded)

    def test_a_folder_that_holds_another_torrent_is_refused_and_keeps_its_files(self):
        node = self.node("twins")
        node.pin("twin-1")
        node.seconds_until_seeding("twin-1", time.monotonic())
        model = node.runtime / "resources" / "e2e-twin.gguf" / "healthy.gguf"
        self.assertEqual(model.read_bytes(), self.files["healthy.gguf"])

        node.pin("twin-2")
        self.assertTrue(node.node.wait_for_output("twin-2", timeout=10), node.node.output())
        line = next(line for line in node.node.output().splitlines() if "twin-2" in line)
        self.assertTrue(line.startswith("[ERROR] "), line)
        self.assertIn("twin-1", line)
        self.assertIn('"e2e-twin.gguf"', line)
        time.sleep(1)  # a while in which the refused torrent may not start
        self.assertEqual(node.resource("twin-2")["status"], "Downloading")
        self.assertEqual(node.resource("twin-2")["download_progress"], "0.00%")
        self.assertFalse((model.parent / "other.gguf").exists())

        # Deleting the refused one leaves the first one's files where they are.
        self.assertEqual(node.get("/api/node_delete_resource/twin-2").body, b"OK")
        self.assertTrue(wait_until(lambda: node.resource("twin-2") is None, timeout=5))
        time.sleep(1)  # a while in which a wrong removal would take the files
        self.assertEqual(model.read_bytes(), self.files["healthy.gguf"])
        self.assertEqual(node.resource("twin-1")["status"], "Seeding")


if __name__ == "__main__":
    unittest.main()
