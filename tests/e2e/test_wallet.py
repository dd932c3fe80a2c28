"""The wallet routes end to end: the real binary against two ganache chains (ids 1 and 8453) with
the test token and crowdsale deployed by tests/wallet/chain.mjs, and devhub as the hub. A small
recording proxy sits between the node and each chain so the tests see every JSON-RPC call the node
makes (and can make an endpoint fail); npm ethers decodes the transactions and recovers signers."""

import json
import os
import signal
import subprocess
import threading
import time
import unittest
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from velk_harness import setUpModule, tearDownModule, display_name  # noqa: F401
from velk_harness import (REPO, Devhub, Node, TempDir, clean_env, compact, default_save_state, free_port, request,
                          wait_until)

RATE = 360000
WEI = 10 ** 18

# Independent encodings, signers and decodings from ethers.
ETHERS_SCRIPT = r"""
const { ethers } = require("ethers");
const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
const out = {};
if (input.phrase !== undefined) out.address = ethers.Wallet.fromPhrase(input.phrase).address.toLowerCase();
if (input.raw !== undefined) {
  const tx = ethers.Transaction.from(input.raw);
  out.tx = { from: tx.from.toLowerCase(), to: tx.to.toLowerCase(), chain_id: tx.chainId.toString(),
             value: tx.value.toString(), data: tx.data, type: tx.type, hash: tx.hash };
}
if (input.message !== undefined) out.signer = ethers.verifyMessage(input.message, "0x" + input.signature).toLowerCase();
if (input.calls !== undefined) {
  out.calls = input.calls.map(([signature, args]) =>
    new ethers.Interface(["function " + signature]).encodeFunctionData(signature.split("(")[0], args));
}
process.stdout.write(JSON.stringify(out));
"""


def ethers(**query):
    done = subprocess.run(["node", "-e", ETHERS_SCRIPT], input=json.dumps(query).encode(), cwd=str(REPO),
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.decode())
    return json.loads(done.stdout)


def call_data(signature, *args):
    return ethers(calls=[[signature, list(args)]])["calls"][0]


def rpc(url, method, *params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode()
    reply = json.loads(urllib.request.urlopen(
        urllib.request.Request(url, body, {"Content-Type": "application/json"}), timeout=30).read())
    if "error" in reply:
        raise RuntimeError(f"{method}: {reply['error']}")
    return reply["result"]


class Chain:
    """One ganache chain with the test contracts, started by tests/wallet/chain.mjs."""

    def __init__(self, chain_id):
        self.process = subprocess.Popen(["node", str(REPO / "tests" / "wallet" / "chain.mjs"), "--chain-id",
                                         str(chain_id)], stdout=subprocess.PIPE, cwd=str(REPO),
                                        start_new_session=True)

    def ready(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("chain.mjs did not start")
        self.info = json.loads(line)
        self.url = self.info["rpc"]
        return self

    def call(self, method, *params):
        return rpc(self.url, method, *params)

    def send(self, sender, to, data="0x", value=0):
        """A transaction from one of ganache's unlocked accounts, mined at once; its receipt."""
        tx_hash = self.call("eth_sendTransaction", {"from": sender, "to": to, "data": data, "value": hex(value)})
        return self.call("eth_getTransactionReceipt", tx_hash)

    def balance(self, address):
        return int(self.call("eth_getBalance", address, "latest"), 16)

    def token_balance(self, token, holder):
        return int(self.call("eth_call", {"to": token, "data": call_data("balanceOf(address)", holder)}, "latest"), 16)

    def nonce(self, address):
        return int(self.call("eth_getTransactionCount", address, "latest"), 16)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            pass
        try:  # ganache too, should chain.mjs have gone without it
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(5)
        self.process.stdout.close()


class RpcProxy:
    """Forwards JSON-RPC to a chain and records each request with the reply's result under
    "reply". `failing` (True, or a set of method names) answers those calls with a JSON-RPC error
    instead, as a broken endpoint does."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.requests = []
        self.failing = False
        self.lock = threading.Lock()
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                message = json.loads(body)
                with proxy.lock:
                    proxy.requests.append(message)
                    failing = proxy.failing is True or message.get("method") in (proxy.failing or ())
                if failing:
                    reply = json.dumps({"jsonrpc": "2.0", "id": message.get("id"),
                                        "error": {"code": -32000, "message": "endpoint failing for the test"}}).encode()
                else:
                    reply = urllib.request.urlopen(urllib.request.Request(
                        proxy.upstream, body, {"Content-Type": "application/json"}), timeout=60).read()
                    message["reply"] = json.loads(reply).get("result")
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def take(self):
        """The requests recorded since the last take."""
        with self.lock:
            taken, self.requests = self.requests, []
        return taken

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Wallet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.parts = []
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.tmp = TempDir()
        cls.parts.append(cls.tmp.cleanup)
        cls.devhub = Devhub()
        cls.parts.append(cls.devhub.stop)
        chains = [Chain(1), Chain(8453)]
        cls.parts.extend(chain.stop for chain in chains)
        cls.main, cls.base = (chain.ready() for chain in chains)
        cls.main_proxy, cls.base_proxy = RpcProxy(cls.main.url), RpcProxy(cls.base.url)
        cls.parts.extend((cls.main_proxy.stop, cls.base_proxy.stop))
        cls.runtime = cls.tmp.path / "runtime"
        cls.runtime.mkdir()
        cls.port = free_port()
        cls.settings = default_save_state()["settings"] | {
            "eth_rpc": cls.main_proxy.url, "base_rpc": cls.base_proxy.url,
            "velk_contract_eth": cls.main.info["token"], "velk_contract_base": cls.base.info["token"],
            "crowdsale_contract_eth": cls.main.info["crowdsale"], "crowdsale_contract_base": cls.base.info["crowdsale"],
        }
        (cls.runtime / "save.sdb").write_text(compact(default_save_state(
            config={"network": {"host": "127.0.0.1", "port": cls.port}}, settings=cls.settings)))
        env = clean_env(DISPLAY=display_name(), HOME=str(cls.tmp.path), VELK_HUB_URL=cls.devhub.url,
                        XDG_STATE_HOME=str(cls.tmp.path / "state"))
        cls.node = Node(cls.runtime, display_name(), env=env)
        cls.parts.append(cls.node.stop)
        cls.node.wait_until_up(cls.port)
        const_js = request(cls.port, "GET", "/dynamic/const.js").body.decode()
        cls.address = const_js.split("let wallet_address = '")[1].split("'")[0]
        cls.node_id = const_js.split("let node_id = '")[1].split("'")[0]
        for chain in (cls.main, cls.base):
            chain.send(chain.info["owner"], cls.address, value=10 * WEI)

    @classmethod
    def tearDownClass(cls):
        for stop in reversed(cls.parts):
            stop()

    def setUp(self):
        self.devhub.call("POST", "/__control/reset")
        self.main_proxy.failing = self.base_proxy.failing = False
        self.main_proxy.take()
        self.base_proxy.take()

    def get(self, path):
        return request(self.port, "GET", path)

    def balances(self, address):
        reply = self.get(f"/api/get_crypto_balance/{address}")
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(reply.header("Content-Type"), "application/json")
        return json.loads(reply.body)

    def hub_requests(self, prefix):
        return [r for r in self.devhub.record()["requests"] if r["path"].startswith(prefix)]

    def count_in_output(self, line):
        return self.node.output().count(line + "\n")

    # --- identity

    def test_node_address_is_the_seed_phrase_address(self):
        phrase = (self.runtime / ".keys" / "seed.txt").read_text()
        self.assertEqual(ethers(phrase=phrase)["address"], self.address)
        self.assertEqual(self.node_id, "VELKN" + self.address[2:])

    # --- balances and rewards

    def test_balances_of_both_chains_and_rewards(self):
        holder = "0x" + "5a" * 19 + "c3"
        owner_main, owner_base = self.main.info["owner"], self.base.info["owner"]
        self.main.send(owner_main, holder, value=3 * WEI // 2)
        self.base.send(owner_base, holder, value=WEI // 4)
        self.main.send(owner_main, self.main.info["token"],
                       call_data("mint(address,uint256)", holder, str(12345 * WEI // 10)))
        self.base.send(owner_base, self.base.info["token"], call_data("mint(address,uint256)", holder, "1"))
        self.devhub.call("POST", "/__control/config", {"rewards": {"VELKN" + holder[2:]: {"rewards_eth": 5,
                                                                                          "rewards_base": 7}}})
        reply = self.get(f"/api/get_crypto_balance/{holder}")
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(reply.body.decode(), '{"eth_main":"1.500000","eth_base":"0.250000","velk_main":"1234.500000",'
                                              '"velk_base":"0.000000","rewards_eth":5,"rewards_base":7}')
        self.assertEqual(reply.header("Content-Type"), "application/json")

        # The calls, in order: each ether balance at the block number asked just before it.
        balance_of = call_data("balanceOf(address)", holder)
        for proxy, token in ((self.main_proxy, self.main.info["token"]), (self.base_proxy, self.base.info["token"])):
            calls = proxy.take()
            self.assertEqual([c["method"] for c in calls], ["eth_blockNumber", "eth_getBalance", "eth_call"])
            self.assertEqual(calls[1]["params"][0].lower(), holder)
            self.assertEqual(int(calls[1]["params"][1], 16), int(calls[0]["reply"], 16))
            self.assertEqual(calls[2]["params"][0]["to"].lower(), token)
            self.assertEqual(calls[2]["params"][0].get("data", calls[2]["params"][0].get("input")), balance_of)

        # The reward lookup names the node of the address with its digits as given.
        mixed = "0x" + "5A" * 19 + "c3"
        self.assertEqual(self.balances(mixed)["eth_main"], "1.500000")
        self.assertEqual([r["path"] for r in self.hub_requests("/api/get_node_rewards/")],
                         ["/api/get_node_rewards/VELKN" + holder[2:], "/api/get_node_rewards/VELKN" + mixed[2:]])

    def test_token_balances_are_shown_in_units_of_ten_to_the_eighteen(self):
        holder = "0x" + "6b" * 20
        token6 = self.base.info["token6"]
        self.base.send(self.base.info["owner"], token6, call_data("mint(address,uint256)", holder, str(10 ** 6)))
        self.assertEqual(self.base.token_balance(token6, holder), 10 ** 6)
        try:
            reply = request(self.port, "POST", "/api/update_settings",
                            body=compact(self.settings | {"velk_contract_base": token6}))
            self.assertEqual(reply.status, 200)
            self.assertEqual(self.balances(holder)["velk_base"], "0.000000")
        finally:
            request(self.port, "POST", "/api/update_settings", body=compact(self.settings))

    def test_rewards_fall_back_to_zero_when_the_hub_gives_nothing_usable(self):
        cases = [
            ("fraction", {"mode": "body", "status": 200, "body": '{"rewards_eth":5.0,"rewards_base":0}'}),
            ("missing member", {"mode": "body", "status": 200, "body": '{"rewards_eth":5}'}),
            ("not json", {"mode": "body", "status": 200, "body": "five"}),
            ("too large", {"mode": "body", "status": 200,
                           "body": '{"rewards_eth":9223372036854775808,"rewards_base":1}'}),
            ("refused", {"mode": "status", "status": 503, "body": '{"rewards_eth":5,"rewards_base":1}'}),
            ("no answer", {"mode": "reset"}),
        ]
        self.devhub.call("POST", "/__control/config",
                         {"rewards": {self.node_id: {"rewards_eth": 3, "rewards_base": 4}}})
        usable = self.balances(self.address)
        self.assertEqual((usable["rewards_eth"], usable["rewards_base"]), (3, 4))
        for name, rule in cases:
            with self.subTest(name):
                self.devhub.fail(path="/api/get_node_rewards/", **rule)
                errors_before = self.count_in_output("[ERROR] Hub unreachable")
                reply = self.balances(self.address)
                self.assertEqual(list(reply), ["eth_main", "eth_base", "velk_main", "velk_base",
                                               "rewards_eth", "rewards_base"])
                self.assertEqual((reply["rewards_eth"], reply["rewards_base"]), (0, 0))
                self.assertEqual(reply["eth_main"], usable["eth_main"])
                self.assertTrue(wait_until(lambda: self.count_in_output("[ERROR] Hub unreachable") == errors_before + 1,
                                           timeout=5))
                self.devhub.clear_failures()

    def test_a_failed_read_gives_no_partial_balances(self):
        def short(address):
            return f"0x{address[2:6]}\u2026{address[-4:]}"

        self.base_proxy.failing = True
        reply = self.get(f"/api/get_crypto_balance/{self.address}")
        self.assertFalse(200 <= reply.status <= 299)
        self.assertEqual([c["method"] for c in self.main_proxy.take()], ["eth_blockNumber", "eth_getBalance"])
        self.assertEqual([c["method"] for c in self.base_proxy.take()], ["eth_blockNumber"])

        self.base_proxy.failing = False
        self.main_proxy.failing = {"eth_getBalance"}
        reply = self.get(f"/api/get_crypto_balance/{self.address}")
        self.assertFalse(200 <= reply.status <= 299)
        self.assertEqual(reply.body.decode(), f"get eth balance failed - {self.main_proxy.url} - {short(self.address)}")
        self.assertEqual(self.base_proxy.take(), [])

        # A token contract that is no contract at all gives no balance either.
        self.main_proxy.failing = False
        no_contract = "0x" + "00" * 19 + "01"
        try:
            request(self.port, "POST", "/api/update_settings",
                    body=compact(self.settings | {"velk_contract_base": no_contract}))
            reply = self.get(f"/api/get_crypto_balance/{self.address}")
            self.assertFalse(200 <= reply.status <= 299)
            self.assertEqual(reply.body.decode(), f"get token balance failed - {self.base_proxy.url} - "
                                                  f"{short(no_contract)} - {short(self.address)}")
        finally:
            request(self.port, "POST", "/api/update_settings", body=compact(self.settings))
        self.assertEqual(self.hub_requests("/api/get_node_rewards/"), [], "the hub is asked only after every balance")

    def test_an_invalid_address_reads_nothing(self):
        for address in ("0x123", "0X" + "ab" * 20, "ab" * 20 + "0", "0x" + "zz" * 20):
            with self.subTest(address):
                reply = self.get(f"/api/get_crypto_balance/{address}")
                self.assertFalse(200 <= reply.status <= 299)
        self.assertEqual(self.main_proxy.take() + self.base_proxy.take(), [])
        self.assertEqual(self.hub_requests("/api/get_node_rewards/"), [])

    # --- purchases

    def raw_transactions(self, proxy):
        return [c["params"][0] for c in proxy.take() if c["method"] == "eth_sendRawTransaction"]

    def test_purchase_on_each_chain(self):
        cases = [("mainnet", self.main, self.main_proxy, 1), ("base", self.base, self.base_proxy, 8453),
                 ("Mainnet", self.base, self.base_proxy, 8453), ("anything", self.base, self.base_proxy, 8453)]
        buy_call = call_data("buyTokens(address)", self.address)
        for word, chain, proxy, chain_id in cases:
            with self.subTest(word):
                other = self.main_proxy if proxy is self.base_proxy else self.base_proxy
                other.take()
                tokens_before = chain.token_balance(chain.info["token"], self.address)
                reply = self.get(f"/api/buy_velk/{word}/0.5")
                self.assertEqual((reply.status, reply.body), (200, b""))
                raws = self.raw_transactions(proxy)
                self.assertEqual(len(raws), 1)
                self.assertEqual(other.take(), [], "the other chain is not asked")
                tx = ethers(raw=raws[0])["tx"]
                self.assertEqual(tx, tx | {"from": self.address, "to": chain.info["crowdsale"],
                                           "chain_id": str(chain_id), "value": str(WEI // 2), "data": buy_call})
                receipt = chain.call("eth_getTransactionReceipt", tx["hash"])
                self.assertEqual(receipt["status"], "0x1")
                self.assertEqual(chain.token_balance(chain.info["token"], self.address) - tokens_before,
                                 WEI // 2 * RATE)
        # The route shows what the chains hold: the nearest double of the units over 10^18.
        shown = self.balances(self.address)
        for key, chain in (("velk_main", self.main), ("velk_base", self.base)):
            units = chain.token_balance(chain.info["token"], self.address)
            self.assertEqual(shown[key], f"{float(units) / 1e18:.6f}")

    def test_amount_is_cut_after_the_eighteenth_decimal(self):
        reply = self.get("/api/buy_velk/mainnet/0.000_000_000_000_000_0019")
        self.assertEqual(reply.status, 200)
        raws = self.raw_transactions(self.main_proxy)
        self.assertEqual(len(raws), 1)
        self.assertEqual(ethers(raw=raws[0])["tx"]["value"], "1")

    def test_an_amount_that_is_no_number_sends_nothing(self):
        nonce = self.main.nonce(self.address)
        for amount in ("1e-7", "~", "-1", "abc", "1.2.3", "0x10", "%201", "1%20", "_", "."):
            with self.subTest(amount):
                reply = self.get(f"/api/buy_velk/mainnet/{amount}")
                self.assertFalse(200 <= reply.status <= 299)
                self.assertNotEqual(reply.status, 404)
        self.assertEqual(self.main_proxy.take(), [])
        self.assertEqual(self.main.nonce(self.address), nonce)

    def test_a_purchase_without_the_ether_fails(self):
        nonce = self.base.nonce(self.address)
        tokens = self.base.token_balance(self.base.info["token"], self.address)
        reply = self.get("/api/buy_velk/base/100000")
        self.assertEqual((reply.status, reply.body), (500, b""))
        # Refused at the estimate or at the submission: either way nothing reaches the chain.
        for raw in self.raw_transactions(self.base_proxy):
            self.assertIsNone(self.base.call("eth_getTransactionByHash", ethers(raw=raw)["tx"]["hash"]))
        self.assertEqual(self.base.nonce(self.address), nonce)
        self.assertEqual(self.base.token_balance(self.base.info["token"], self.address), tokens)

    def test_a_purchase_against_a_failing_endpoint_fails(self):
        self.main_proxy.failing = True
        reply = self.get("/api/buy_velk/mainnet/0.1")
        self.assertEqual((reply.status, reply.body), (500, b""))
        self.assertEqual(self.raw_transactions(self.main_proxy), [])

        # Sent and mined, but the wait for its receipt fails: no success is claimed.
        self.main_proxy.failing = {"eth_getTransactionReceipt"}
        nonce = self.main.nonce(self.address)
        reply = self.get("/api/buy_velk/mainnet/0.1")
        self.assertEqual((reply.status, reply.body), (500, b""))
        self.assertEqual(len(self.raw_transactions(self.main_proxy)), 1)
        self.assertEqual(self.main.nonce(self.address), nonce + 1)

    def test_a_purchase_mined_but_reverted_is_no_success(self):
        chain, proxy = self.main, self.main_proxy
        owner, crowdsale = chain.info["owner"], chain.info["crowdsale"]
        tokens_before = chain.token_balance(chain.info["token"], self.address)
        # With mining stopped, the pause waits in the pool; the node's estimate still sees an open
        # sale, and once mining resumes the pause goes first and the purchase reverts.
        self.addCleanup(chain.send, owner, crowdsale, call_data("setPaused(bool)", False))
        chain.call("miner_stop")
        try:
            pause = chain.call("eth_sendTransaction", {"from": owner, "to": crowdsale, "gasPrice": hex(100 * 10 ** 9),
                                                       "data": call_data("setPaused(bool)", True)})
            outcome = {}
            buyer = threading.Thread(target=lambda: outcome.update(reply=self.get("/api/buy_velk/mainnet/0.25")))
            buyer.start()
            in_pool = wait_until(lambda: self.address in chain.call("txpool_content")["pending"], timeout=30)
            # The purchase waits off the event loop: the server answers meanwhile.
            self.assertEqual(self.get("/api/ping").body, b"pong")
        finally:
            chain.call("miner_start")
        buyer.join(60)
        self.assertTrue(in_pool, "the purchase never reached the pool")
        self.assertEqual((outcome["reply"].status, outcome["reply"].body), (500, b""))
        self.assertEqual(chain.call("eth_getTransactionReceipt", pause)["status"], "0x1")
        raws = self.raw_transactions(proxy)
        self.assertEqual(len(raws), 1)
        receipt = chain.call("eth_getTransactionReceipt", ethers(raw=raws[0])["tx"]["hash"])
        self.assertEqual(receipt["status"], "0x0", "the purchase was mined and reverted")
        self.assertEqual(chain.token_balance(chain.info["token"], self.address), tokens_before)

    # --- votes

    def vote(self, category, namespace, name):
        parts = "/".join(urllib.parse.quote(part, safe="") for part in (category, namespace, name))
        return self.get(f"/api/leaderboard_register_vote/{parts}")

    def last_vote_request(self):
        return json.loads(self.hub_requests("/api/leaderboard_register_vote")[-1]["body"])

    def board(self):
        """The hub's first leaderboard with two of its options."""
        board = json.loads(self.devhub.call("GET", "/api/get_leaderboards").body)[0]
        first, second = board["options"][:2]
        return board["name"], (first["namespace"], first["name"]), (second["namespace"], second["name"])

    def test_a_vote_reaches_the_hub_signed_by_the_node(self):
        category, (namespace, name), second = self.board()
        reply = self.vote(category, namespace, name)
        self.assertEqual((reply.status, reply.body), (200, b"OK"))
        [vote] = self.devhub.record()["votes"]
        self.assertEqual(vote | {"time": 0}, {"node_id": self.node_id, "category": category, "namespace": namespace,
                                              "name": name, "address": self.address, "accepted": True, "time": 0})
        body = self.last_vote_request()
        self.assertEqual(list(body), ["payload", "signature"])
        self.assertEqual(body["payload"], compact({"node_id": self.node_id, "category": category,
                                                   "namespace": namespace, "name": name}))
        self.assertEqual(ethers(message=body["payload"], signature=body["signature"])["signer"], self.address)
        votes = json.loads(self.devhub.call("GET", f"/api/get_node_leaderboard_votes/{self.node_id}").body)
        self.assertEqual(votes, [[category, {"namespace": namespace, "name": name}]])

        # A second vote on the board: the hub's reason comes back in a 400 and is logged.
        reason = f'this node has already voted in "{category}"'
        warnings = self.count_in_output("[WARN] hub register_vote response not OK: " + reason)
        again = self.vote(category, *second)
        self.assertEqual((again.status, again.body.decode()), (400, reason))
        self.assertTrue(wait_until(lambda: self.count_in_output(
            "[WARN] hub register_vote response not OK: " + reason) == warnings + 1, timeout=5))

    def test_a_quotation_mark_is_escaped_in_the_signed_text(self):
        category, (namespace, name), _ = self.board()
        odd = name + '"x'
        reply = self.vote(category, namespace, odd)
        self.assertEqual((reply.status, reply.body.decode()),
                         (400, f'{namespace}/{odd} is not on the leaderboard "{category}"'))
        [vote] = self.devhub.record()["votes"]
        # The hub verified the signature over the escaped text before refusing the option.
        self.assertEqual((vote["name"], vote["address"], vote["accepted"]), (odd, self.address, False))
        body = self.last_vote_request()
        self.assertIn(compact({"name": odd})[1:-1], body["payload"])
        self.assertIn('\\"x"', body["payload"])
        self.assertEqual(ethers(message=body["payload"], signature=body["signature"])["signer"], self.address)

    def test_hub_answers_to_a_vote(self):
        cases = [
            ("accepted with 201", {"mode": "status", "status": 201, "body": "created"}, 200, "OK"),
            ("refused with 403", {"mode": "status", "status": 403, "body": "go away"}, 400, "go away"),
            ("refused without text", {"mode": "status", "status": 500, "body": ""}, 400, ""),
            ("no answer", {"mode": "reset"}, 502, "Hub unreachable"),
        ]
        category, option, _ = self.board()
        for name, rule, status, text in cases:
            with self.subTest(name):
                self.devhub.fail(path="/api/leaderboard_register_vote", **rule)
                errors = self.count_in_output("[ERROR] Hub unreachable")
                reply = self.vote(category, *option)
                self.assertEqual((reply.status, reply.body.decode()), (status, text))
                if status == 502:
                    self.assertTrue(wait_until(lambda: self.count_in_output("[ERROR] Hub unreachable") == errors + 1,
                                               timeout=5))
                self.devhub.clear_failures()
        self.assertEqual(self.devhub.record()["votes"], [], "the failure switch answered every one")
        self.assertEqual(len(self.hub_requests("/api/leaderboard_register_vote")), len(cases),
                         "the same vote again is sent again")


if __name__ == "__main__":
    unittest.main()
