"""devhub, the stand-in hub: the catalogue routes, images and files, CORS and the control API.
Run from tools/devhub:
    VELK_SOURCE_DIR=<repo> /usr/bin/python3 -m unittest test_devhub test_devhub_routes
"""

import http.client
import json
import re
import struct
import threading
import time
import unittest
import zlib

from devhub_harness import CATALOGUE, HubTestCase, ping_payload, sign, signed_body


class Catalogue(HubTestCase):
    REQUIRED = {"category": str, "varnholt_id": str, "namespace": str, "name": str, "torrent": str,
                "size": int, "time_published": int, "tags": list}

    def listing(self, path, body=None):
        if body is None:
            reply = self.hub.get_json(path)
        else:
            status, headers, raw = self.hub.post(path, body, headers={"Content-Type": "text/plain"})
            self.assertEqual(status, 200)
            reply = json.loads(raw)
        self.assertEqual(list(reply), ["items"])
        return reply["items"]

    def test_category_listings_cover_the_catalogue_with_valid_descriptions(self):
        seen = []
        for path, category in (("/api/get_models", "Model"), ("/api/get_code", "Code"),
                               ("/api/get_datasets", "Dataset"), ("/api/get_papers", "Paper")):
            items = self.listing(path)
            self.assertTrue(items, path)
            self.assertEqual({i["category"] for i in items}, {category})
            seen += items
        self.assertEqual(sorted(i["varnholt_id"] for i in seen),
                         sorted(r["varnholt_id"] for r in CATALOGUE["resources"]))
        for item in seen:
            with self.subTest(resource=item["varnholt_id"]):
                for key, kind in self.REQUIRED.items():
                    self.assertIs(type(item[key]), kind, key)
                self.assertTrue(all(isinstance(t, str) for t in item["tags"]))
                self.assertNotIn("readme", item)
                self.assertNotIn("downloads_last_month", item)
                for key in ("papers", "libraries", "datasets"):
                    self.assertTrue(all(re.fullmatch(r"[^/]+/[^/]+", ref) for ref in item[key]), key)
                self.assertTrue(item["alternative_base"].startswith("https://"))
                self.assertEqual(self.hub.get_json("/api/get_resource/" + item["varnholt_id"]), item)
                by_name = self.hub.get_json(f"/api/get_resource_by_name/{item['namespace']}/{item['name']}")
                self.assertEqual(by_name, item)

    def test_descriptions_carry_integers_as_integers(self):
        resource = CATALOGUE["resources"][2]
        raw = self.hub.get("/api/get_resource/" + resource["varnholt_id"])[2]
        parsed = json.loads(raw, parse_float=lambda text: self.fail(f"float {text} in {raw!r}"))
        self.assertEqual(parsed["size"], resource["size"])

    def test_unknown_resources_answer_404(self):
        for path in ("/api/get_resource/0000", "/api/get_resource_by_name/meta/nope",
                     "/api/get_downloads_last_month/0000", "/api/get_resource_readme/meta/nope",
                     "/api/get_resource/" + CATALOGUE["resources"][0]["varnholt_id"].upper()):
            with self.subTest(path=path):
                status, headers, body = self.hub.get(path)
                self.assertEqual(status, 404)
                self.assertIn(b"not found", body)
                self.assertEqual(headers["access-control-allow-origin"], "*")

    def test_readme_is_markdown_or_no_readme(self):
        status, headers, body = self.hub.get("/api/get_resource_readme/meta/Lodestar-3-8B-Instruct-GGUF")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/markdown"))
        text = body.decode()
        self.assertRegex(text, r"\n```sh\n.+\n```\n")
        self.assertRegex(text, r"\]\((?!https?:)[^)]+\)")  # a relative link
        self.assertRegex(text, r"\]\(https://[^)]+\)")
        without = [r for r in CATALOGUE["resources"] if not r["readme"]][0]
        self.assertEqual(self.hub.get(f"/api/get_resource_readme/{without['namespace']}/{without['name']}")[2],
                         b"no readme")

    def test_downloads_last_month_are_thirty_daily_counts(self):
        for resource in CATALOGUE["resources"]:
            counts = self.hub.get_json("/api/get_downloads_last_month/" + resource["varnholt_id"])
            self.assertEqual(len(counts), 30)
            self.assertTrue(all(type(c) is int and c >= 0 for c in counts))

    def test_trending_is_ranked_by_the_last_seven_days(self):
        items = self.listing("/api/get_trending")
        self.assertEqual(len(items), min(12, len(CATALOGUE["resources"])))
        weeks = [sum(self.hub.get_json("/api/get_downloads_last_month/" + i["varnholt_id"])[-7:]) for i in items]
        self.assertEqual(weeks, sorted(weeks, reverse=True))
        everything = [sum(r["downloads_last_month"][-7:]) for r in CATALOGUE["resources"]]
        self.assertEqual(weeks[-1], sorted(everything, reverse=True)[len(items) - 1])

    def test_tag_search(self):
        gguf = self.listing("/api/search_tag/gguf")
        self.assertIn("Lodestar-3-8B-Instruct-GGUF", [i["name"] for i in gguf])
        self.assertEqual({i["category"] for i in gguf}, {"Model", "Code"})
        self.assertTrue(all("gguf" in [t.lower() for t in i["tags"]] for i in gguf))
        expected = [r["varnholt_id"] for r in CATALOGUE["resources"] if "gguf" in r["tags"]]
        self.assertEqual([i["varnholt_id"] for i in gguf], expected)
        self.assertEqual(self.listing("/api/search_tag/GGUF"), gguf)
        moe = self.listing("/api/search_tag/mixture%20of%20experts")
        self.assertEqual({i["name"] for i in moe}, {"Brisa-8x7B-Instruct-v0.1-GGUF", "Kumo-4x3B-MOE-GGUF", "2401.90412"})
        self.assertEqual({i["category"] for i in self.listing("/api/search_tag/llm")}, {"Model", "Code", "Dataset", "Paper"})
        self.assertEqual(self.listing("/api/search_tag/no-such-tag"), [])

    def test_text_search(self):
        meta = self.listing("/api/search_string", "meta")
        self.assertEqual({i["namespace"] for i in meta}, {"meta"})
        both = self.listing("/api/search_string", "Mistral  GGUF")
        self.assertEqual({i["name"] for i in both}, {"Brisa-8x7B-Instruct-v0.1-GGUF", "Brisa-7B-Instruct-v0.2-GGUF"})
        self.assertEqual(self.listing("/api/search_string", "stabilityai/lumen"),
                         self.listing("/api/search_tag/StableDiffusionXLPipeline"))
        self.assertEqual(len(self.listing("/api/search_string", "")), len(CATALOGUE["resources"]))
        self.assertEqual(self.listing("/api/search_string", "<b>zzz</b>"), [])
        requests = [r for r in self.hub.record()["requests"] if r["path"] == "/api/search_string"]
        self.assertEqual(requests[0]["body"], "meta")

    def test_download_complete_is_recorded_in_order_and_counted(self):
        first, second = CATALOGUE["resources"][0], CATALOGUE["resources"][6]
        before = self.hub.get_json("/api/get_downloads_last_month/" + first["varnholt_id"])
        for varnholt_id in (first["varnholt_id"], second["varnholt_id"], first["varnholt_id"], "unknown-id"):
            status, _, body = self.hub.get("/api/download_complete/" + varnholt_id)
            self.assertEqual((status, body), (200, b"OK"))
        self.assertEqual(self.hub.record()["completions"],
                         [first["varnholt_id"], second["varnholt_id"], first["varnholt_id"], "unknown-id"])
        after = self.hub.get_json("/api/get_downloads_last_month/" + first["varnholt_id"])
        self.assertEqual(after, before[:-1] + [before[-1] + 2])

    def test_resources_added_at_run_time(self):
        magnet = "magnet:?xt=urn:btih:" + "12" * 20 + "&x.pe=127.0.0.1:6881"
        one = {"category": "Dataset", "varnholt_id": "run-1", "namespace": "tests", "name": "tiny",
               "torrent": magnet, "size": 20_000_000, "time_published": 1_700_000_000_000, "tags": ["gguf"]}
        two = dict(one, varnholt_id="run-2", name="no-tags", category="Model")
        del two["tags"]  # served as given, so a test can hand the node a broken description
        self.assertEqual(self.hub.control("POST", "resources", one), {"added": 1})
        self.assertEqual(self.hub.control("POST", "resources", [two, dict(one, size=-1)]), {"added": 2})
        self.assertEqual(self.hub.get_json("/api/get_resource/run-1"), dict(one, size=-1))
        self.assertEqual(self.hub.get_json("/api/get_resource/run-2"), two)
        self.assertEqual(self.hub.get_json("/api/get_resource_by_name/tests/tiny")["torrent"], magnet)
        self.assertIn("run-1", [i["varnholt_id"] for i in self.listing("/api/get_datasets")])
        self.assertIn("run-1", [i["varnholt_id"] for i in self.listing("/api/search_tag/gguf")])
        self.assertEqual(self.hub.get_json("/api/get_downloads_last_month/run-2"), [0] * 30)
        self.assertEqual(self.hub.get("/api/get_resource_readme/tests/tiny")[2], b"no readme")
        for bad in ("[1]", '{"varnholt_id": 5, "namespace": "a", "name": "b"}', "nope"):
            with self.subTest(bad=bad):
                self.assertEqual(self.hub.request("POST", "/__control/resources", body=bad)[0], 400)
        self.hub.control("POST", "reset")
        self.assertEqual(self.hub.get("/api/get_resource/run-1")[0], 404)


class ImagesFilesAndCors(HubTestCase):
    def png_chunks(self, data):
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        chunks, offset = [], 8
        while offset < len(data):
            (length,) = struct.unpack(">I", data[offset:offset + 4])
            kind, body = data[offset + 4:offset + 8], data[offset + 8:offset + 8 + length]
            (crc,) = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
            self.assertEqual(crc, zlib.crc32(kind + body), kind)
            chunks.append((kind, body))
            offset += 12 + length
        return chunks

    def test_publisher_images_are_valid_pngs(self):
        images = {}
        for namespace in ("meta", "mistralai", "some-user"):
            status, headers, data = self.hub.get(f"/static/img/users/{namespace}.png")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "image/png")
            chunks = self.png_chunks(data)
            self.assertEqual([k for k, _ in chunks], [b"IHDR", b"IDAT", b"IEND"])
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
            self.assertEqual((width, height, depth, colour, interlace), (16, 16, 8, 2, 0))
            pixels = zlib.decompress(chunks[1][1])
            self.assertEqual(len(pixels), 16 * (1 + 16 * 3))
            self.assertEqual(pixels[::49], bytes(16))  # filter byte 0 on every row
            images[namespace] = data
        self.assertEqual(len(set(images.values())), 3)
        self.assertEqual(self.hub.get("/static/img/users/meta.png")[2], images["meta"])
        self.assertEqual(self.hub.get("/static/img/users/meta.jpg")[0], 404)

    def test_files_round_trip(self):
        data = bytes(range(256)) * 1000
        status, _, _ = self.hub.request("PUT", "/__control/file/seed.torrent", body=data)
        self.assertEqual(status, 200)
        status, headers, body = self.hub.get("/files/seed.torrent")
        self.assertEqual((status, body), (200, data))
        self.assertEqual(headers["content-type"], "application/x-bittorrent")
        self.assertEqual(self.hub.get("/files/other.torrent")[0], 404)
        for bad in ("...", ".hidden", "a%2Fb", "a%20b", "x" * 201):
            with self.subTest(bad=bad):
                self.assertEqual(self.hub.request("PUT", "/__control/file/" + bad, body=b"x")[0], 400)
        # ".." is resolved away by URL parsing before any route sees it
        self.assertEqual(self.hub.request("PUT", "/__control/file/..", body=b"x")[0], 404)

    def test_cors_preflight_and_headers(self):
        status, headers, body = self.hub.request("OPTIONS", "/api/search_string", headers={
            "Origin": "http://localhost:6968", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type"})
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(headers["access-control-allow-origin"], "*")
        self.assertIn("POST", headers["access-control-allow-methods"])
        self.assertEqual(headers["access-control-allow-headers"], "content-type")
        self.hub.control("POST", "fail", {"path": "/api/get_code", "mode": "status", "status": 500})
        for method, path, expected in (("GET", "/api/get_models", 200), ("GET", "/api/get_resource/x", 404),
                                       ("POST", "/api/node_hub_ping", 400), ("GET", "/api/get_code", 500),
                                       ("GET", "/static/img/users/x.png", 200)):
            with self.subTest(path=path):
                status, headers, _ = self.hub.request(method, path, body=b"" if method == "POST" else None,
                                                      headers={"Origin": "http://localhost:6968"})
                self.assertEqual(status, expected)
                self.assertEqual(headers["access-control-allow-origin"], "*")
        # A failing path still answers its preflight, so pages see the failure reply itself.
        self.assertEqual(self.hub.request("OPTIONS", "/api/get_code")[0], 204)

    def test_unmatched_requests_answer_404(self):
        for method, path in (("GET", "/api/node_hub_ping"), ("POST", "/api/get_models"), ("GET", "/api/get_models/"),
                             ("GET", "/api/get_resource/"), ("GET", "/api/nothing"), ("PUT", "/files/x"),
                             ("GET", "/api/get_resource_by_name/meta")):
            with self.subTest(method=method, path=path):
                self.assertEqual(self.hub.request(method, path, body=b"" if method != "GET" else None)[0], 404)
        self.assertEqual(self.hub.get("/api/get_resource/%E0%A4%A")[0], 400)


class ControlApi(HubTestCase):
    def set_failure(self, rule):
        return self.hub.control("POST", "fail", rule)

    def test_status_and_body_failures(self):
        payload = ping_payload()
        (signature,) = sign([payload])
        self.set_failure({"path": "/api/node_hub_ping", "mode": "status", "status": 503, "body": "down for maintenance"})
        status, headers, body = self.hub.post("/api/node_hub_ping", signed_body(payload, signature))
        self.assertEqual((status, body), (503, b"down for maintenance"))
        self.assertEqual(self.hub.record()["pings"], [])
        self.assertEqual(self.hub.get_json("/api/get_total_nodes"), {"count": 0})
        self.set_failure({"path": "/api/get_", "mode": "body", "status": 200, "body": "not json"})
        self.set_failure({"path": "/api/get_online", "mode": "status", "status": 502})
        self.assertEqual(self.hub.get("/api/get_total_nodes")[::2], (200, b"not json"))
        self.assertEqual(self.hub.get("/api/get_resource/x")[::2], (200, b"not json"))
        self.assertEqual(self.hub.get("/api/get_online_nodes")[::2], (502, b"Bad Gateway"))  # longest prefix
        self.assertEqual(self.hub.get("/api/search_tag/llm")[0], 200)
        self.assertEqual(self.hub.control("DELETE", "fail"), b"OK")
        self.assertEqual(self.hub.post("/api/node_hub_ping", signed_body(payload, signature))[0], 200)
        self.assertEqual(self.hub.get("/api/get_total_nodes")[2], b'{"count":1}')
        statuses = [(r["method"], r["path"], r["status"]) for r in self.hub.record()["requests"]]
        self.assertEqual(statuses[0], ("POST", "/api/node_hub_ping", 503))
        self.assertEqual(statuses[-2:], [("POST", "/api/node_hub_ping", 200), ("GET", "/api/get_total_nodes", 200)])

    def test_failure_limited_to_a_method_and_a_number_of_times(self):
        self.set_failure({"path": "/api/download_complete/", "mode": "status", "status": 500, "times": 2})
        self.set_failure({"path": "/api/search_string", "method": "POST", "mode": "status", "status": 418})
        self.assertEqual([self.hub.get("/api/download_complete/a")[0] for _ in range(3)], [500, 500, 200])
        self.assertEqual(self.hub.record()["completions"], ["a"])
        self.assertEqual(self.hub.post("/api/search_string", "x")[0], 418)
        self.assertEqual(self.hub.get("/api/search_string")[0], 404)

    def test_reset_closes_without_answer(self):
        self.set_failure({"path": "/api/get_resource/", "mode": "reset"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError)):
            self.hub.get("/api/get_resource/" + CATALOGUE["resources"][0]["varnholt_id"])
        self.assertEqual(self.hub.record()["requests"][-1]["status"], "reset")
        self.assertEqual(self.hub.get("/api/get_models")[0], 200)

    def test_stall_delays_then_answers(self):
        self.set_failure({"path": "/api/get_trending", "mode": "stall", "seconds": 1})
        started = time.monotonic()
        status, _, body = self.hub.get("/api/get_trending")
        self.assertGreaterEqual(time.monotonic() - started, 1.0)
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(body)["items"])
        with self.assertRaises(TimeoutError):
            self.hub.get("/api/get_trending", timeout=0.3)
        started = time.monotonic()
        self.assertEqual(self.hub.get("/api/get_models")[0], 200)
        self.assertLess(time.monotonic() - started, 0.9)  # not held up by the stalled path

    def test_hold_keeps_requests_until_released(self):
        self.set_failure({"path": "/api/get_trending", "mode": "hold"})
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.hub.get("/api/get_trending")))
                   for _ in range(3)]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 5
        while self.hub.control("GET", "held")["held"] < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.hub.control("GET", "held"), {"held": 3})
        # A client that gives up is no longer held.
        with self.assertRaises(TimeoutError):
            self.hub.get("/api/get_trending", timeout=0.3)
        deadline = time.monotonic() + 5
        while self.hub.control("GET", "held")["held"] > 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.hub.control("GET", "held"), {"held": 3})
        started = time.monotonic()
        self.assertEqual(self.hub.get("/api/get_models")[0], 200)
        self.assertLess(time.monotonic() - started, 0.9)  # not held up by the held path
        self.assertEqual(results, [])

        self.assertEqual(self.hub.control("POST", "release"), {"released": 3})
        for thread in threads:
            thread.join(10)
        self.assertEqual([status for status, _, _ in results], [200, 200, 200])
        self.assertTrue(all(json.loads(body)["items"] for _, _, body in results))
        self.assertEqual(self.hub.control("GET", "held"), {"held": 0})
        self.assertEqual(self.hub.get("/api/get_trending", timeout=2)[0], 200)  # the rule went with the release

    def test_control_routes_ignore_failures_and_bad_rules_are_refused(self):
        self.set_failure({"path": "/", "mode": "status", "status": 500})
        self.assertEqual(self.hub.get("/api/get_models")[0], 500)
        self.assertEqual(self.hub.get("/__control/record")[0], 200)
        for bad in ({"mode": "status", "status": 500}, {"path": "api", "mode": "reset"},
                    {"path": "/x", "mode": "explode"}, {"path": "/x", "mode": "status", "status": 42},
                    {"path": "/x", "mode": "stall"}, {"path": "/x", "mode": "reset", "times": 0}):
            with self.subTest(bad=bad):
                self.assertEqual(self.hub.request("POST", "/__control/fail", body=json.dumps(bad))[0], 400)

    def test_record_lists_requests_and_can_be_cleared(self):
        self.hub.get("/api/get_models?x=1")
        self.hub.post("/api/search_string", "llama")
        self.hub.get("/__control/config")
        requests = self.hub.record()["requests"]
        self.assertEqual([(r["method"], r["path"], r["status"]) for r in requests],
                         [("GET", "/api/get_models?x=1", 200), ("POST", "/api/search_string", 200)])
        self.assertTrue(all(isinstance(r["time"], int) for r in requests))
        self.assertEqual(self.hub.control("DELETE", "record"), b"OK")
        self.assertEqual(self.hub.record(), {"pings": [], "online_queries": [], "completions": [],
                                             "votes": [], "refused": [], "requests": []})

    def test_reset_restores_the_starting_state(self):
        payload = ping_payload()
        (signature,) = sign([payload])
        self.hub.post("/api/node_hub_ping", signed_body(payload, signature))
        self.hub.control("POST", "config", {"latest_version": "9"})
        self.set_failure({"path": "/api/get_models", "mode": "status", "status": 500})
        self.hub.control("POST", "reset")
        self.assertEqual(self.hub.get_json("/api/get_total_nodes"), {"count": 0})
        self.assertEqual(self.hub.control("GET", "config")["latest_version"], "1.0.2")
        self.assertEqual(self.hub.get("/api/get_models")[0], 200)


if __name__ == "__main__":
    unittest.main()
