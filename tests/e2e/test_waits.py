"""Calls that wait on the outside world hold up nothing else: with devhub holding 64 votes
unanswered, balances (two ganache chains), a mount (the stand-in model server from tests/llama_cpp),
a pin from devhub and a purchase with a bad amount answer as fast as before the votes; once devhub
lets the votes go, each gets the answer the hub gave it.

The stand-in model server takes its port from PORT, which the node's child inherits: this test
gives it a free port and leaves the fixed 8000 to the chat tests."""

import http.client
import json
import os
import subprocess
import sys
import threading
import time
import unittest

from velk_harness import setUpModule, tearDownModule  # noqa: F401
from velk_harness import (REPO, NodeRuntime, default_save_state, free_port, request, resource, temp_dir_and_devhub,
                          wait_until)
from test_wallet import Chain

MODEL_NAME = "Waiting Model"
VOTES = 64
CATALOGUE = json.loads((REPO / "tools" / "devhub" / "catalogue.json").read_text())

def long_get(port, path, timeout=120):
    """A GET that may wait as long as the hub holds it."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers={"Host": f"localhost:{port}"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class WaitsHoldUpNothing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.devhub = temp_dir_and_devhub(cls.addClassCleanup)
        chains = [Chain(1), Chain(8453)]
        for chain in chains:
            cls.addClassCleanup(chain.stop)
        cls.main, cls.base = (chain.ready() for chain in chains)

        cls.velk = NodeRuntime(cls.tmp.path / "runtime", cls.devhub)
        cls.runtime, cls.port = cls.velk.runtime, cls.velk.port
        folder = cls.runtime / "resources" / f"acme-{MODEL_NAME}"
        folder.mkdir(parents=True)
        model_file = folder / MODEL_NAME
        model_file.write_bytes(b"GGUF" + os.urandom(100_000))
        torrent = cls.tmp.path / "model.torrent"
        subprocess.run(["mktorrent", "-a", "http://127.0.0.1:9/announce", "-o", str(torrent), str(model_file)],
                       check=True, capture_output=True)
        torrent_url = cls.devhub.put_file("waiting-model.torrent", torrent.read_bytes())

        settings = default_save_state()["settings"] | {
            "eth_rpc": cls.main.url, "base_rpc": cls.base.url,
            "velk_contract_eth": cls.main.info["token"], "velk_contract_base": cls.base.info["token"],
            "crowdsale_contract_eth": cls.main.info["crowdsale"], "crowdsale_contract_base": cls.base.info["crowdsale"],
        }
        cls.velk.save(resources=[resource(namespace="acme", name=MODEL_NAME, varnholt_id="wait-1",
                                          torrent=torrent_url, tags=["gguf"])],
                      settings=settings)
        cls.record = cls.tmp.path / "llama-record.json"
        cls.addClassCleanup(cls.stop_node)
        cls.node = cls.velk.start(PATH="/usr/bin:/bin", PYTHONPATH=str(REPO / "tests" / "llama_cpp"),
                                  VELK_FAKE_LLAMA_RECORD=str(cls.record), PORT=str(free_port()))
        const_js = request(cls.port, "GET", "/dynamic/const.js").body.decode()
        cls.address = const_js.split("let wallet_address = '")[1].split("'")[0]

    @classmethod
    def stop_node(cls):
        cls.devhub.call("POST", "/__control/release")
        cls.velk.stop()  # its whole process group, the model server included
        try:
            os.kill(json.loads(cls.record.read_text())["pid"], 9)
        except (OSError, ValueError, KeyError):
            pass

    def get(self, path):
        return request(self.port, "GET", path)

    def timed(self, name, path, expected_status, expected_body=None):
        started = time.monotonic()
        reply = self.get(path)
        took = time.monotonic() - started
        self.assertEqual(reply.status, expected_status, (name, reply.body))
        if expected_body is not None:
            self.assertEqual(reply.body, expected_body, name)
        return took

    def round_of_calls(self):
        """Every kind of call that must not wait behind the votes; the time each took."""
        pinned = CATALOGUE["resources"][0]["varnholt_id"]
        return {
            "balances": self.timed("balances", f"/api/get_crypto_balance/{self.address}", 200),
            "mount": self.timed("mount", "/api/mount_model/Waiting%20Model", 200, b"OK"),
            "pin": self.timed("pin", f"/api/node_add_resource/{pinned}", 200, b"OK"),
            "bad amount": self.timed("bad amount", "/api/buy_velk/mainnet/1e-7", 400),
        }

    def test_held_votes_delay_no_other_call(self):
        self.assertTrue(wait_until(lambda: json.loads(self.get("/api/get_chat_state").body)["models"], timeout=60),
                        self.node.output()[-3000:])
        baseline = self.round_of_calls()

        self.devhub.fail(path="/api/leaderboard_register_vote", mode="hold")
        boards = CATALOGUE["leaderboards"]
        votes = []
        for i in range(VOTES):
            board = boards[i % len(boards)]
            option = board["options"][i % len(board["options"])]
            votes.append((board["name"], option["namespace"], option["name"] if i % 8 else "not-on-the-board"))
        answers = [None] * VOTES

        def vote(index):
            category, namespace, name = (value.replace(" ", "%20") for value in votes[index])
            answers[index] = long_get(self.port, f"/api/leaderboard_register_vote/{category}/{namespace}/{name}")

        threads = [threading.Thread(target=vote, args=(i,)) for i in range(VOTES)]
        for thread in threads:
            thread.start()
        held = lambda: json.loads(self.devhub.call("GET", "/__control/held").body)["held"]  # noqa: E731
        self.assertTrue(wait_until(lambda: held() == VOTES, timeout=30), held())

        during = self.round_of_calls()
        self.assertEqual(held(), VOTES, "the votes were still waiting while the other calls were made")
        self.assertEqual(answers, [None] * VOTES)
        print("seconds without / with the votes held: " + ", ".join(
            f"{name} {baseline[name]:.3f} / {took:.3f}" for name, took in during.items()), file=sys.stderr)
        for name, took in during.items():
            # Generous: the machine is shared, and a mount alone takes seconds.
            self.assertLess(took, 3 * baseline[name] + 1.5, f"{name}: {took:.2f} s with the votes held, "
                                                             f"{baseline[name]:.2f} s without")

        released = json.loads(self.devhub.call("POST", "/__control/release").body)["released"]
        self.assertEqual(released, VOTES)
        for thread in threads:
            thread.join(60)
        # Each vote answered as the hub answered it: the first one of each board accepted, every
        # other one refused with the hub's own reason.
        recorded = self.devhub.record()["votes"]
        self.assertEqual(len(recorded), VOTES)
        expected, got = {}, {}
        for entry in recorded:
            expected.setdefault((entry["category"], entry["namespace"], entry["name"]), []).append(
                (200, b"OK") if entry["accepted"] else (400, entry["reason"].encode()))
        for index, answer in enumerate(answers):
            self.assertIsNotNone(answer, index)
            got.setdefault(votes[index], []).append(answer)
        self.assertEqual({key: sorted(value) for key, value in got.items()},
                         {key: sorted(value) for key, value in expected.items()})
        self.assertEqual(sum(1 for status, _ in answers if status == 200), len(boards))
        self.assertEqual(sum(1 for entry in recorded if entry["accepted"]), len(boards))


if __name__ == "__main__":
    unittest.main()
