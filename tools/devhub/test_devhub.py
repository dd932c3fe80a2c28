"""devhub, the stand-in hub: its command line, heartbeats and votes with their signature checks.

Signatures are made by npm `ethers` in a small node helper from the well-known test phrase, so the
hub's checks are tested against an independent signer. Run from tools/devhub:
    VELK_SOURCE_DIR=<repo> /usr/bin/python3 -m unittest test_devhub test_devhub_routes
"""

import json
import socket
import tempfile
import time
import unittest
from pathlib import Path

from devhub_harness import (ADDRESS, ADDRESS_1, CATALOGUE, NODE_ID, NODE_ID_1, DevHub, HubTestCase, compact,
                            ping_payload, run_devhub, sign, signed_body, vote_payload)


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


if __name__ == "__main__":
    unittest.main()
