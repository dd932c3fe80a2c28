"""What the node sends the hub when a request's data goes into the hub's URL, and how it words a
hub status it refuses: the real binary against devhub."""

import threading
import time
import unittest

from velk_harness import setUpModule, tearDownModule  # noqa: F401
from velk_harness import NodeRuntime, request, temp_dir_and_devhub, wait_until


class HubRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.devhub = temp_dir_and_devhub(cls.addClassCleanup)
        cls.velk = NodeRuntime(cls.tmp.path / "runtime", cls.devhub)
        cls.port = cls.velk.port
        cls.velk.save()
        cls.addClassCleanup(cls.velk.stop)
        cls.node = cls.velk.start()

    def setUp(self):
        self.devhub.call("POST", "/__control/reset")

    def resource_requests(self):
        return [r["path"] for r in self.devhub.record()["requests"] if r["path"].startswith("/api/get_resource")]

    def test_an_id_reaches_the_hub_as_one_path_segment(self):
        cases = [
            ("..%2F..%2Fapi%2Fget_total_nodes", "/api/get_resource/..%2F..%2Fapi%2Fget_total_nodes"),
            ("x%23frag", "/api/get_resource/x%23frag"),
            ("x%3Fy%3D1", "/api/get_resource/x%3Fy%3D1"),
            ("%2E%2E", "/api/get_resource/%2E%2E"),
            ("a%20b", "/api/get_resource/a%20b"),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                self.devhub.call("DELETE", "/__control/record")
                reply = request(self.port, "GET", f"/api/node_add_resource/{raw}")
                self.assertFalse(200 <= reply.status < 300, reply.body)
                self.assertEqual(self.resource_requests(), [expected])
                paths = [r["path"] for r in self.devhub.record()["requests"]]
                self.assertNotIn("/api/get_total_nodes", paths)

    def test_a_refusing_status_is_logged_with_its_reason_phrase(self):
        cases = [(206, "206 Partial Content"), (307, "307 Temporary Redirect"), (418, "418 I'm a teapot"),
                 (422, "422 Unprocessable Content"), (451, "451 Unavailable For Legal Reasons"),
                 (505, "505 HTTP Version Not Supported")]
        for status, text in cases:
            with self.subTest(status=status):
                self.devhub.fail(path="/api/get_resource/", mode="status", status=status, body="no")
                reply = request(self.port, "GET", f"/api/node_add_resource/id-{status}")
                self.assertFalse(200 <= reply.status < 300)
                line = f"[WARN] resource not found in velk hub: id-{status} - {text}\n"
                self.assertTrue(wait_until(lambda: line in self.node.output(), timeout=5), self.node.output()[-2000:])
        self.assertNotIn("<unknown status code>", self.node.output())

    def test_adding_waits_without_a_thread(self):
        # Many additions held by the hub at once do not slow a request that needs no network.
        self.devhub.fail(path="/api/get_resource/", mode="hold")
        replies = []
        threads = [threading.Thread(target=lambda: replies.append(
            request(self.port, "GET", "/api/node_add_resource/73d64aea75ed4e20661c24e9"))) for _ in range(32)]
        for thread in threads:
            thread.start()
        self.assertTrue(wait_until(
            lambda: self.devhub.call("GET", "/__control/held").body == b'{"held":32}', timeout=15))
        started = time.monotonic()
        self.assertEqual(request(self.port, "GET", "/api/buy_velk/mainnet/not-a-number").status, 400)
        self.assertLess(time.monotonic() - started, 2.0)
        self.devhub.call("POST", "/__control/release")
        for thread in threads:
            thread.join(20)
        self.assertEqual([(r.status, r.body) for r in replies], [(200, b"OK")] * 32)


if __name__ == "__main__":
    unittest.main()
