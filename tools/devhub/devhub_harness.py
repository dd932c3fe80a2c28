"""What the tests of devhub share: a devhub on a free port, signatures by npm `ethers` from the
well-known test phrase (an independent signer) and the signed bodies a node sends."""

import http.client
import json
import os
import re
import select
import shutil
import signal
import subprocess
import time
import unittest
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
