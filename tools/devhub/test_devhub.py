"""devhub, the stand-in hub: every route, the signature checks, CORS and the control API.

Signatures are made by npm `ethers` in a small node helper from the well-known test phrase, so the
hub's checks are tested against an independent signer. Run from tools/devhub:
    VELK_SOURCE_DIR=<repo> /usr/bin/python3 -m unittest test_devhub
"""

import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib
from pathlib import Path

REPO = Path(os.environ.get("VELK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
DEVHUB = REPO / "tools" / "devhub" / "devhub.mjs"
CATALOGUE = json.loads((REPO / "tools" / "devhub" / "catalogue.json").read_text())
NODE = shutil.which("node") or "/usr/bin/node"

PHRASE = "test test test test test test test test test test test junk"
ADDRESS = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"  # m/44'/60'/0'/0/0 of PHRASE
NODE_ID = "VELKN" + ADDRESS[2:]
ADDRESS_1 = "0x70997970c51812dc3a010c7d01b50e0d17dc79c8"  # m/44'/60'/0'/0/1 of PHRASE
NODE_ID_1 = "VELKN" + ADDRESS_1[2:]

SIGNER = """
import { HDNodeWallet } from "ethers";
let input = "";
for await (const chunk of process.stdin) input += chunk;
const { index, payloads } = JSON.parse(input);
const wallet = HDNodeWallet.fromPhrase(process.argv[1], undefined, `m/44'/60'/0'/0/${index}`);
const signatures = [];
for (const payload of payloads) signatures.push((await wallet.signMessage(payload)).slice(2));
process.stdout.write(JSON.stringify({ address: wallet.address.toLowerCase(), signatures }));
"""


def sign(payloads, index=0):
    """EIP-191 signatures (130 hex digits, no 0x) of the texts, by key `index` of the test phrase."""
    done = subprocess.run([NODE, "--input-type=module", "-e", SIGNER, PHRASE], cwd=REPO,
                          input=json.dumps({"index": index, "payloads": payloads}).encode(),
                          capture_output=True, timeout=60, check=True)
    result = json.loads(done.stdout)
    assert result["address"] == (ADDRESS, ADDRESS_1)[index], result["address"]
    return result["signatures"]


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def signed_body(payload_text, signature):
    return compact({"payload": payload_text, "signature": signature})


def ping_payload(node_id=NODE_ID, timestamp=None):
    return compact({"node_id": node_id, "timestamp": timestamp if timestamp is not None else int(time.time() * 1000)})


def vote_payload(category, namespace, name, node_id=NODE_ID):
    return compact({"node_id": node_id, "category": category, "namespace": namespace, "name": name})


class DevHub:
    """A running devhub on a free port; stop() ends it with SIGTERM."""

    def __init__(self, *args):
        self.process = subprocess.Popen([NODE, str(DEVHUB), "--port", "0", *args], cwd=REPO,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self._read_line(20)
        match = re.fullmatch(rb"devhub listening on http://127\.0\.0\.1:(\d+)\n", line)
        if not match:
            self.process.kill()
            raise RuntimeError(f"devhub did not start: {line!r} {self.process.stderr.read()!r}")
        self.port = int(match.group(1))

    def _read_line(self, timeout):
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                byte = os.read(self.process.stdout.fileno(), 1)
                if not byte:
                    break
                line += byte
        return line

    def stop(self):
        if self.process.stdout.closed:
            return self.process.returncode, b"", b""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        out, err = self.process.stdout.read(), self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode, out, err

    def request(self, method, path, body=None, headers=None, timeout=10):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = body.encode() if isinstance(body, str) else body
            connection.request(method, path, body=data, headers=headers or {})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body, **kw):
        return self.request("POST", path, body=body, **kw)

    def get_json(self, path):
        status, headers, body = self.get(path)
        assert status == 200, (path, status, body)
        assert headers["content-type"] == "application/json", headers
        return json.loads(body)

    def control(self, method, path, value=None):
        body = None if value is None else json.dumps(value)
        status, _, reply = self.request(method, "/__control/" + path, body=body)
        assert status == 200, (path, status, reply)
        return json.loads(reply) if reply.startswith((b"{", b"[")) else reply

    def record(self):
        return self.control("GET", "record")


def run_devhub(*args, timeout=20):
    return subprocess.run([NODE, str(DEVHUB), *args], cwd=REPO, capture_output=True, timeout=timeout)


class CommandLine(unittest.TestCase):
    def test_refuses_other_hosts_and_bad_arguments(self):
        cases = [
            (["--port", "0", "--host", "0.0.0.0"], b"127.0.0.1 only"),
            (["--port", "0", "--host", "localhost"], b"127.0.0.1 only"),
            (["--port", "0", "--host", "::1"], b"127.0.0.1 only"),
            (["--port", "65536"], b"bad port"),
            (["--port", "-1"], b"bad port"),
            ([], b"--port is required"),
            (["--port", "0", "--bogus"], b"unknown argument"),
            (["--port"], b"needs a value"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run_devhub(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr)
                self.assertEqual(done.stdout, b"")

    def test_catalogue_that_breaks_a_description_rule_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            for broken in ({"size": 10.5}, {"tags": ["llm", 7]}, {"torrent": None}):
                with self.subTest(broken=broken):
                    entry = dict(CATALOGUE["resources"][0], **broken)
                    path = Path(tmp) / "catalogue.json"
                    path.write_text(json.dumps({"resources": [entry]}))
                    done = run_devhub("--port", "0", "--catalogue", str(path))
                    self.assertEqual(done.returncode, 2)
                    self.assertIn(b"resource 0", done.stderr)

    def test_sigterm_stops_it_even_with_a_request_stalled(self):
        hub = DevHub()
        try:
            hub.control("POST", "fail", {"path": "/api/get_trending", "mode": "stall", "seconds": 40})
            client = socket.create_connection(("127.0.0.1", hub.port))
            client.sendall(b"GET /api/get_trending HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            time.sleep(0.3)
            started = time.monotonic()
            code, out, err = hub.stop()
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(code, 0, err)
            client.settimeout(5)
            self.assertEqual(client.recv(100), b"")  # closed without an answer
            client.close()
        finally:
            hub.stop()

    def test_quiet_unless_verbose(self):
        for args, expect_lines in (((), False), (("--verbose",), True)):
            with self.subTest(args=args):
                hub = DevHub(*args)
                hub.get("/api/get_total_nodes")
                hub.get("/api/get_resource/nope")
                code, out, err = hub.stop()
                self.assertEqual(code, 0)
                self.assertEqual(err, b"")
                lines = out.decode().splitlines()
                if expect_lines:
                    self.assertEqual(lines, ["GET /api/get_total_nodes 200", "GET /api/get_resource/nope 404"])
                else:
                    self.assertEqual(lines, [])

    def test_latest_version_from_the_command_line_survives_a_reset(self):
        payload = ping_payload()
        (signature,) = sign([payload])
        hub = DevHub("--latest-version", "2.0.0-rc1")
        try:
            for _ in range(2):
                self.assertEqual(hub.post("/api/node_hub_ping", signed_body(payload, signature))[2],
                                 b'{"version":"2.0.0-rc1"}')
                hub.control("POST", "reset")
        finally:
            hub.stop()

    def test_state_dir_keeps_nodes_votes_resources_and_files_across_restarts(self):
        extra = {"category": "Code", "varnholt_id": "kept-1", "namespace": "demo", "name": "kept",
                 "torrent": "magnet:?xt=urn:btih:" + "ab" * 20, "size": 1, "time_published": 0, "tags": []}
        payload_ping = ping_payload()
        payload_vote = vote_payload("Best Code", "tinygrad", "gradlet")
        sig_ping, sig_vote = sign([payload_ping, payload_vote])
        with tempfile.TemporaryDirectory() as state:
            hub = DevHub("--state-dir", state)
            try:
                self.assertEqual(hub.post("/api/node_hub_ping", signed_body(payload_ping, sig_ping))[0], 200)
                self.assertEqual(hub.post("/api/leaderboard_register_vote", signed_body(payload_vote, sig_vote))[0], 200)
                hub.control("POST", "resources", extra)
                self.assertEqual(hub.request("PUT", "/__control/file/kept.torrent", body=b"d4:infoe")[0], 200)
                self.assertEqual(hub.get("/api/download_complete/kept-1")[0], 200)
            finally:
                hub.stop()
            hub = DevHub("--state-dir", state)
            try:
                self.assertEqual(hub.get_json("/api/get_total_nodes"), {"count": 1})
                self.assertEqual(hub.get_json("/api/get_node_leaderboard_votes/" + NODE_ID),
                                 [["Best Code", {"namespace": "tinygrad", "name": "gradlet"}]])
                self.assertEqual(hub.get_json("/api/get_resource/kept-1"), extra)
                self.assertEqual(hub.get_json("/api/get_downloads_last_month/kept-1")[-1], 1)
                self.assertEqual(hub.get("/files/kept.torrent")[2], b"d4:infoe")
            finally:
                hub.stop()


class HubTestCase(unittest.TestCase):
    """One devhub for the class, set back to its catalogue before every test."""

    @classmethod
    def setUpClass(cls):
        cls.hub = DevHub()

    @classmethod
    def tearDownClass(cls):
        cls.hub.stop()

    def setUp(self):
        self.hub.control("POST", "reset")


class Heartbeat(HubTestCase):
    def test_good_ping_is_answered_recorded_and_counted(self):
        payload = ping_payload()
        (signature,) = sign([payload])
        before = int(time.time() * 1000)
        status, headers, body = self.hub.post("/api/node_hub_ping", signed_body(payload, signature),
                                              headers={"Content-Type": "application/json"})
        self.assertEqual((status, body), (200, b'{"version":"1.0.2"}'))
        self.assertEqual(headers["content-type"], "application/json")
        (ping,) = self.hub.record()["pings"]
        self.assertEqual(ping["payload"], payload)
        self.assertEqual(ping["address"], ADDRESS)
        self.assertEqual(ping["node_id"], NODE_ID)
        self.assertEqual(ping["timestamp"], json.loads(payload)["timestamp"])
        self.assertGreaterEqual(ping["time"], before)
        self.assertEqual(self.hub.get_json("/api/get_total_nodes"), {"count": 1})
        self.assertEqual(self.hub.get_json("/api/get_online_nodes"), {"count": 1})
        status, _, body = self.hub.post("/api/is_node_online/" + NODE_ID, signed_body(payload, signature))
        self.assertEqual((status, body), (200, b"true"))

    def test_signed_bodies_that_are_refused(self):
        now = int(time.time() * 1000)
        good = ping_payload(timestamp=now)
        loose = json.dumps({"node_id": NODE_ID, "timestamp": now})
        reversed_keys = compact({"timestamp": now, "node_id": NODE_ID})
        extra_key = compact({"node_id": NODE_ID, "timestamp": now, "x": 1})
        upper_id = ping_payload(node_id="VELKN" + ADDRESS[2:].upper())
        fraction = compact({"node_id": NODE_ID, "timestamp": 1.5})
        text_time = compact({"node_id": NODE_ID, "timestamp": str(now)})
        signed = dict(zip([good, loose, reversed_keys, extra_key, upper_id, fraction, text_time],
                          sign([good, loose, reversed_keys, extra_key, upper_id, fraction, text_time])))
        (by_other_key,) = sign([good], index=1)
        sig = signed[good]
        tampered_sig = sig[:10] + ("0" if sig[10] != "0" else "1") + sig[11:]
        tampered_payload = ping_payload(timestamp=now + 1)
        cases = [
            ("not JSON", "payload=x", "body is not JSON"),
            ("keys in the other order", compact({"signature": sig, "payload": good}), "in that order"),
            ("extra key in body", compact({"payload": good, "signature": sig, "x": 1}), "in that order"),
            ("blanks in the body", json.dumps({"payload": good, "signature": sig}), "body is not compact"),
            ("0x before the signature", signed_body(good, "0x" + sig), "130 lowercase hex"),
            ("upper-case signature", signed_body(good, sig.upper()), "130 lowercase hex"),
            ("v as recovery id", signed_body(good, sig[:128] + "%02x" % (int(sig[128:], 16) - 27)), "v 1b or 1c"),
            ("short signature", signed_body(good, sig[:128]), "130 lowercase hex"),
            ("payload changed after signing", signed_body(tampered_payload, sig), "not by the node"),
            ("signature changed", signed_body(good, tampered_sig), "signature"),
            ("signed by another key", signed_body(good, by_other_key), "is by " + ADDRESS_1),
            ("payload with blanks", signed_body(loose, signed[loose]), "payload is not compact"),
            ("payload keys reversed", signed_body(reversed_keys, signed[reversed_keys]), "in that order"),
            ("payload extra key", signed_body(extra_key, signed[extra_key]), "in that order"),
            ("node id in upper case", signed_body(upper_id, signed[upper_id]), "40 lowercase hex"),
            ("timestamp with fraction", signed_body(fraction, signed[fraction]), "timestamp"),
            ("timestamp as text", signed_body(text_time, signed[text_time]), "timestamp"),
            ("payload not a string", compact({"payload": json.loads(good), "signature": sig}), "payload must be a string"),
        ]
        for path in ("/api/node_hub_ping", "/api/is_node_online/" + NODE_ID):
            for label, body, reason in cases:
                with self.subTest(path=path, case=label):
                    status, headers, reply = self.hub.post(path, body)
                    self.assertEqual(status, 400, reply)
                    self.assertIn(reason, reply.decode())
                    self.assertEqual(headers["access-control-allow-origin"], "*")
        record = self.hub.record()
        self.assertEqual(record["pings"], [])
        self.assertEqual(record["online_queries"], [])
        self.assertEqual(len(record["refused"]), 2 * len(cases))
        self.assertEqual(self.hub.get_json("/api/get_total_nodes"), {"count": 0})
        # The same good body is taken, so the refusals above were about what was changed.
        self.assertEqual(self.hub.post("/api/node_hub_ping", signed_body(good, sig))[0], 200)

    def test_online_means_pinged_within_the_window(self):
        payload = ping_payload()
        (signature,) = sign([payload])
        body = signed_body(payload, signature)
        self.hub.control("POST", "config", {"online_seconds": 1.0})
        self.assertEqual(self.hub.post("/api/is_node_online/" + NODE_ID, body)[2], b"false")  # never pinged
        self.hub.post("/api/node_hub_ping", body)
        self.assertEqual(self.hub.post("/api/is_node_online/" + NODE_ID, body)[2], b"true")
        time.sleep(1.3)
        self.assertEqual(self.hub.post("/api/is_node_online/" + NODE_ID, body)[2], b"false")
        self.assertEqual(self.hub.get_json("/api/get_online_nodes"), {"count": 0})
        self.assertEqual(self.hub.get_json("/api/get_total_nodes"), {"count": 1})
        answers = [q["answer"] for q in self.hub.record()["online_queries"]]
        self.assertEqual(answers, ["false", "true", "false"])

    def test_online_query_path_must_name_the_signing_node(self):
        payload = ping_payload()
        (signature,) = sign([payload])
        status, _, reply = self.hub.post("/api/is_node_online/" + NODE_ID_1, signed_body(payload, signature))
        self.assertEqual(status, 400)
        self.assertIn("path", reply.decode())

    def test_two_nodes_are_counted_apart(self):
        payload_0, payload_1 = ping_payload(), ping_payload(node_id=NODE_ID_1)
        (sig_0,), (sig_1,) = sign([payload_0]), sign([payload_1], index=1)
        self.hub.post("/api/node_hub_ping", signed_body(payload_0, sig_0))
        self.hub.post("/api/node_hub_ping", signed_body(payload_0, sig_0))
        self.hub.post("/api/node_hub_ping", signed_body(payload_1, sig_1))
        self.assertEqual(self.hub.get_json("/api/get_total_nodes"), {"count": 2})
        self.assertEqual(self.hub.get_json("/api/get_online_nodes"), {"count": 2})
        self.assertEqual([p["address"] for p in self.hub.record()["pings"]], [ADDRESS, ADDRESS, ADDRESS_1])

    def test_clock_skew_limit(self):
        self.hub.control("POST", "config", {"max_skew_seconds": 60})
        old, fresh = ping_payload(timestamp=int(time.time() * 1000) - 120_000), ping_payload()
        sig_old, sig_fresh = sign([old, fresh])
        status, _, reply = self.hub.post("/api/node_hub_ping", signed_body(old, sig_old))
        self.assertEqual(status, 400)
        self.assertIn("60 seconds", reply.decode())
        self.assertEqual(self.hub.post("/api/node_hub_ping", signed_body(fresh, sig_fresh))[0], 200)

    def test_config_changes_the_answers(self):
        payload = ping_payload()
        (signature,) = sign([payload])
        body = signed_body(payload, signature)
        self.hub.control("POST", "config", {"latest_version": "1.0.3", "total_nodes": 5,
                                            "online_nodes": "1.5", "online_answer": "TRUE"})
        self.assertEqual(self.hub.post("/api/node_hub_ping", body)[2], b'{"version":"1.0.3"}')
        self.assertEqual(self.hub.get("/api/get_total_nodes")[2], b'{"count":5}')
        self.assertEqual(self.hub.get("/api/get_online_nodes")[2], b'{"count":1.5}')
        self.assertEqual(self.hub.post("/api/is_node_online/" + NODE_ID, body)[2], b"TRUE")
        self.hub.control("POST", "config", {"total_nodes": None, "online_nodes": "1e0", "online_answer": None})
        self.assertEqual(self.hub.get("/api/get_total_nodes")[2], b'{"count":1}')
        self.assertEqual(self.hub.get("/api/get_online_nodes")[2], b'{"count":1e0}')
        self.assertEqual(self.hub.post("/api/is_node_online/" + NODE_ID, body)[2], b"true")
        for bad in ({"latest": "1"}, {"total_nodes": 1.5}, {"online_seconds": "x"}, {"rewards": 1}, [1]):
            with self.subTest(bad=bad):
                self.assertEqual(self.hub.request("POST", "/__control/config", body=json.dumps(bad))[0], 400)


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


class RewardsAndVotes(HubTestCase):
    def test_rewards(self):
        self.assertEqual(self.hub.get_json("/api/get_node_rewards/" + NODE_ID), {"rewards_eth": 0, "rewards_base": 0})
        self.hub.control("POST", "config", {"rewards": {NODE_ID: {"rewards_eth": 5, "rewards_base": 7}}})
        self.hub.control("POST", "config", {"rewards": {"*": {"rewards_eth": 1, "rewards_base": 2}}})
        self.assertEqual(self.hub.get("/api/get_node_rewards/" + NODE_ID)[2], b'{"rewards_eth":5,"rewards_base":7}')
        self.assertEqual(self.hub.get_json("/api/get_node_rewards/" + NODE_ID_1), {"rewards_eth": 1, "rewards_base": 2})
        for bad in ("VELKN1234", "0x" + ADDRESS[2:], "VELKN" + ADDRESS[2:].upper()):
            with self.subTest(bad=bad):
                self.assertEqual(self.hub.get("/api/get_node_rewards/" + bad)[0], 400)

    def test_leaderboards_shape(self):
        boards = self.hub.get_json("/api/get_leaderboards")
        self.assertEqual([b["name"] for b in boards], [b["name"] for b in CATALOGUE["leaderboards"]])
        for board in boards:
            self.assertEqual(list(board), ["name", "options"])
            for option in board["options"]:
                self.assertEqual(list(option), ["namespace", "name", "votes"])
                self.assertIs(type(option["votes"]), int)
                # every option is a catalogue resource the pages can link to
                self.assertEqual(self.hub.get(f"/api/get_resource_by_name/{option['namespace']}/{option['name']}")[0], 200)
        self.assertEqual(self.hub.get_json("/api/get_node_leaderboard_votes/" + NODE_ID), [])

    def vote(self, payloads, index=0):
        return [self.hub.post("/api/leaderboard_register_vote", signed_body(p, s), headers={"Content-Type": "application/json"})
                for p, s in zip(payloads, sign(payloads, index))]

    def votes_of(self, board, namespace, name):
        for b in self.hub.get_json("/api/get_leaderboards"):
            if b["name"] == board:
                return next(o["votes"] for o in b["options"] if (o["namespace"], o["name"]) == (namespace, name))

    def test_votes_are_checked_counted_and_listed(self):
        start = self.votes_of("Best Models", "2noise", "Parla-TTS")
        replies = self.vote([
            vote_payload("Best Models", "2noise", "Parla-TTS"),
            vote_payload("Best Models", "meta", "Lodestar-3-8B-Instruct-GGUF"),  # second vote on a board
            vote_payload("Best Datasets", "lighteval", "polyquiz-57"),
            vote_payload("Worst Models", "2noise", "Parla-TTS"),
            vote_payload("Best Code", "meta", "Lodestar-3-8B-Instruct-GGUF"),
            vote_payload("Best Code", "a\"b", "c\\d\n\u00e9"),
        ])
        statuses = [(status, body.decode()) for status, _, body in replies]
        self.assertEqual(statuses[0], (200, "OK"))
        self.assertEqual(statuses[1][0], 400)
        self.assertIn("already voted", statuses[1][1])
        self.assertEqual(statuses[2], (200, "OK"))
        self.assertEqual(statuses[3], (400, 'no leaderboard named "Worst Models"'))
        self.assertEqual(statuses[4][0], 400)
        self.assertIn("not on the leaderboard", statuses[4][1])
        self.assertEqual(statuses[5][0], 400)  # signature fine, escapes compact, but no such option
        self.assertIn("not on the leaderboard", statuses[5][1])
        self.assertEqual(self.votes_of("Best Models", "2noise", "Parla-TTS"), start + 1)
        self.assertEqual(self.hub.get_json("/api/get_node_leaderboard_votes/" + NODE_ID), [
            ["Best Models", {"namespace": "2noise", "name": "Parla-TTS"}],
            ["Best Datasets", {"namespace": "lighteval", "name": "polyquiz-57"}],
        ])
        recorded = self.hub.record()["votes"]
        self.assertEqual([v["accepted"] for v in recorded], [True, False, True, False, False, False])
        self.assertEqual(recorded[0]["address"], ADDRESS)
        self.assertEqual(recorded[3]["reason"], 'no leaderboard named "Worst Models"')

    def test_vote_signature_is_checked(self):
        payload = vote_payload("Best Code", "tinygrad", "gradlet")
        (signature,) = sign([payload], index=1)  # not the key of NODE_ID
        status, _, body = self.hub.post("/api/leaderboard_register_vote", signed_body(payload, signature))
        self.assertEqual(status, 400)
        self.assertIn("not by the node", body.decode())
        three_keys = compact({"node_id": NODE_ID, "category": "Best Code", "name": "tinygrad"})
        (signature,) = sign([three_keys])
        status, _, body = self.hub.post("/api/leaderboard_register_vote", signed_body(three_keys, signature))
        self.assertEqual(status, 400)
        self.assertIn("node_id, category, namespace, name", body.decode())
        self.assertEqual(self.hub.record()["votes"], [])
        self.assertEqual(self.hub.get_json("/api/get_node_leaderboard_votes/" + NODE_ID), [])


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
