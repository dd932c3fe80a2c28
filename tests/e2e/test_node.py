"""The node end to end on loopback: devhub as the hub, opentracker and an aria2c seeder as the
swarm, the real binary pinning, downloading, seeding, pausing, resuming, deleting and restarting."""

import json
import os
import time
import unittest

from velk_harness import setUpModule, tearDownModule  # noqa: F401
from velk_harness import NodeRuntime, Swarm, description, request, temp_dir_and_devhub, wait_until

TEST_NODE_ID = "VELKNf39fd6e51aad88f6f4ce6ab8827279cfffb92266"


class NodeLife(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.devhub = temp_dir_and_devhub(cls.addClassCleanup)
        cls.files = {"weights.gguf": os.urandom(3_000_000), "corpus.bin": os.urandom(2_000_000)}
        cls.swarm = Swarm(cls.tmp.path / "swarm", cls.files)
        cls.addClassCleanup(cls.swarm.stop)
        cls.swarm.wait_until_seeded()
        http_torrent = cls.devhub.put_file("weights.torrent", cls.swarm.torrents["weights.gguf"])
        cls.devhub.add_resources([
            description("http-1", "weights.gguf", http_torrent),
            description("magnet-1", "corpus.bin", cls.swarm.magnet("corpus.bin"), "Dataset"),
            description("bad/1", "a/b", "magnet:?xt=urn:btih:" + "0" * 40),
        ])
        cls.velk = NodeRuntime(cls.tmp.path / "runtime", cls.devhub, seed_phrase=True)
        cls.runtime, cls.port = cls.velk.runtime, cls.velk.port
        cls.velk.save()
        cls.addClassCleanup(cls.velk.stop)
        cls.start_node()

    @classmethod
    def start_node(cls):
        cls.node = cls.velk.start()

    def get(self, path):
        return request(self.port, "GET", path)

    def pinned(self):
        return json.loads(self.get("/api/get_pinned_resources").body)

    def resource(self, varnholt_id):
        for item in self.pinned():
            if item["varnholt_id"] == varnholt_id:
                return item
        return None

    def watch_until_seeding(self, varnholt_id, timeout=90):
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            item = self.resource(varnholt_id)
            if item and (not seen or seen[-1] != (item["status"], item["download_progress"])):
                seen.append((item["status"], item["download_progress"]))
            if item and item["status"] == "Seeding":
                return seen
            time.sleep(0.05)
        self.fail(f"{varnholt_id} never seeded; seen {seen}\n{self.node.output()[-3000:]}")

    def folder(self, name):
        return self.runtime / "resources" / f"e2e-{name}"

    def test_whole_life_of_two_resources(self):
        # Pin through the API: over a .torrent served by HTTP, and over a magnet link.
        for varnholt_id, name in (("http-1", "weights.gguf"), ("magnet-1", "corpus.bin")):
            with self.subTest(resource=varnholt_id):
                reply = self.get(f"/api/node_add_resource/{varnholt_id}")
                self.assertEqual((reply.status, reply.body), (200, b"OK"))
                self.assertIn(f"[INFO] adding resource: e2e/{name}\n", self.node.output())
                seen = self.watch_until_seeding(varnholt_id)
                statuses = [status for status, _ in seen]
                self.assertEqual(statuses[-1], "Seeding")
                self.assertEqual(seen[-1][1], "100.00%")
                self.assertTrue(set(statuses) <= {"Pending", "Downloading", "Seeding"}, seen)
                self.assertEqual((self.folder(name) / name).read_bytes(), self.files[name])
        self.assertTrue(wait_until(lambda: len(self.completion_reports()) == 2, timeout=10))
        self.assertEqual(self.completion_reports(), ["http-1", "magnet-1"])
        self.assertEqual(self.get("/api/is_resource_pinned/http-1").body, b"true")
        self.assertEqual(json.loads(self.get("/api/get_resource/magnet-1").body)["category"], "Dataset")
        self.assertEqual(json.loads(self.get("/api/get_resource_by_name/e2e/weights.gguf").body)["varnholt_id"],
                         "http-1")

        # Pause and resume.
        self.assertEqual(self.get("/api/node_pause_resource/http-1").body, b"OK")
        self.assertEqual(self.resource("http-1")["status"], "Paused")
        self.assertTrue(wait_until(lambda: not self.resource("http-1")["should_pause"], timeout=5))
        time.sleep(0.5)  # a while in which nothing may set it going again
        self.assertEqual(self.resource("http-1")["status"], "Paused")
        self.assertEqual(self.get("/api/node_unpause_resource/http-1").body, b"OK")
        self.assertEqual(self.resource("http-1")["status"], "Seeding", "a finished download resumes seeding")
        self.assertTrue(wait_until(lambda: not self.resource("http-1")["should_unpause"], timeout=5))
        self.assertEqual(self.completion_reports(), ["http-1", "magnet-1"], "a resume reports nothing")

        # Delete with files.
        self.assertEqual(self.get("/api/node_delete_resource/magnet-1").body, b"OK")
        self.assertTrue(wait_until(lambda: self.resource("magnet-1") is None, timeout=5))
        self.assertTrue(wait_until(lambda: not (self.folder("corpus.bin") / "corpus.bin").exists(), timeout=10))
        self.assertEqual(self.get("/api/is_resource_pinned/magnet-1").body, b"false")
        self.assertEqual(self.get("/api/get_resource/magnet-1").status, 500)

        # A restart adds the torrent again, verifies the files on disk without downloading them
        # again and reports the resource again. It restores what a saver pass wrote last.
        self.assertTrue(wait_until(lambda: self.saved_ids() == ["http-1"], timeout=60, poll=0.1), self.saved_ids())
        self.velk.stop()
        type(self).start_node()
        seen = self.watch_until_seeding("http-1")
        seeding_at = time.time() * 1000
        # Restored as Pending; the service may already be checking the files on disk (Downloading)
        # by the first look, since the server answers while the resources are still read.
        self.assertTrue(all(status in ("Pending", "Downloading", "Seeding") for status, _ in seen), seen)
        self.assertTrue(wait_until(lambda: self.completion_reports() == ["http-1", "magnet-1", "http-1"], timeout=15),
                        self.completion_reports())
        # Two analytics samples taken since it seeds, the two the checks below read.
        self.assertTrue(wait_until(lambda: len(self.samples_since(seeding_at)) >= 2, timeout=30))
        stats = json.loads(self.get("/api/get_node_stats").body)
        self.assertEqual(sum(value for _, value in stats["download_bandwidth"][-2:]), 0)
        self.assertGreaterEqual(stats["storage_used"][-1][1], len(self.files["weights.gguf"]))

    def completion_reports(self):
        return self.devhub.record()["completions"]

    def saved_ids(self):
        """The varnholt ids save.sdb lists now (the saver replaces it whole, by a rename)."""
        return [item["varnholt_id"] for item in json.loads((self.runtime / "save.sdb").read_text())["resources"]]

    def samples_since(self, unix_ms):
        stats = json.loads(self.get("/api/get_node_stats").body)
        return [sample for sample in stats["download_bandwidth"] if sample[0] > unix_ms]

    def test_pinning_failures_change_nothing(self):
        before = self.pinned()
        cases = [
            ({"path": "/api/get_resource/", "mode": "status", "status": 404, "body": "no"},
             "[WARN] resource not found in velk hub: ghost-1 - 404 Not Found\n"),
            ({"path": "/api/get_resource/", "mode": "status", "status": 201, "body": "{}"},
             "[WARN] resource not found in velk hub: ghost-1 - 201 Created\n"),
            ({"path": "/api/get_resource/", "mode": "reset"}, "[ERROR] Hub unreachable\n"),
            ({"path": "/api/get_resource/", "mode": "body", "status": 200, "body": "[1]"}, None),
        ]
        for rule, log in cases:
            with self.subTest(rule=rule):
                self.devhub.fail(**rule)
                try:
                    reply = self.get("/api/node_add_resource/ghost-1")
                finally:
                    self.devhub.clear_failures()
                self.assertFalse(200 <= reply.status < 300)
                if log:
                    self.assertIn(log, self.node.output())
                self.assertEqual(self.pinned(), before)

    def test_a_slow_hub_does_not_cost_the_page_its_reply(self):
        """The connection's 5-second idle time does not run while its handler waits on the hub."""
        self.devhub.fail(path="/api/get_resource/", mode="stall", seconds=6)
        try:
            started = time.monotonic()
            reply = self.get("/api/node_add_resource/ghost-2")
        finally:
            self.devhub.clear_failures()
        self.assertGreaterEqual(time.monotonic() - started, 6)
        self.assertFalse(200 <= reply.status < 300)
        self.assertIn("[WARN] resource not found in velk hub: ghost-2 - 404 Not Found\n", self.node.output())

    def test_node_info_and_unknown_ids(self):
        info = self.get("/api/get_node_info")
        self.assertEqual(info.header("Content-Type"), "application/json")
        self.assertEqual(json.loads(info.body)["node_id"], TEST_NODE_ID)
        self.assertEqual(list(json.loads(info.body)), ["node_id", "status"])
        for route in ("node_delete_resource", "node_pause_resource", "node_unpause_resource"):
            self.assertEqual(self.get(f"/api/{route}/HTTP-1").body, b"OK")
        self.assertEqual(self.get("/api/is_resource_pinned/HTTP-1").body, b"false")
        self.assertEqual(self.get("/api/get_resource_by_name/e2e/other").status, 500)
        stats = self.get("/api/get_node_stats")
        self.assertEqual(list(json.loads(stats.body)),
                         ["total_nodes", "online_nodes", "storage_used", "download_bandwidth", "upload_bandwidth"])


if __name__ == "__main__":
    unittest.main()


class HeartbeatThroughTheBinary(unittest.TestCase):
    """Waits for the first real 60-second cycle of a node pointed at devhub."""

    def test_first_cycle_reaches_the_hub_and_its_answers_land_in_the_node(self):
        tmp, devhub = temp_dir_and_devhub(self.addCleanup)
        self.assertEqual(devhub.call("POST", "/__control/config", {"latest_version": "1.0.3"}).status, 200)
        velk = NodeRuntime(tmp.path / "runtime", devhub, seed_phrase=True)
        port = velk.port
        velk.save(node_status="Offline")
        self.addCleanup(velk.stop)
        node = velk.start()

        self.assertTrue(wait_until(lambda: devhub.record()["pings"], timeout=90, poll=0.5), node.output())
        ping = devhub.record()["pings"][0]
        self.assertEqual(ping["node_id"], TEST_NODE_ID)
        self.assertEqual(ping["address"].lower(), "0x" + TEST_NODE_ID[5:])
        self.assertTrue(wait_until(lambda: json.loads(request(port, "GET", "/api/get_node_stats").body)["online_nodes"],
                                   timeout=15))
        info = json.loads(request(port, "GET", "/api/get_node_info").body)
        self.assertEqual(info["status"], "Online", "devhub saw the ping, so the online query says true")
        stats = json.loads(request(port, "GET", "/api/get_node_stats").body)
        self.assertEqual(stats["total_nodes"][0][1], 1)
        self.assertEqual(stats["total_nodes"][0][0], stats["online_nodes"][0][0], "one timestamp a cycle")
        script = request(port, "GET", "/dynamic/const.js").body.decode()
        self.assertIn("        let version_outdated = true;\n", script)
        self.assertIn("[WARN] version 1.0.2 outdated, update to the latest version 1.0.3\n", node.output())
