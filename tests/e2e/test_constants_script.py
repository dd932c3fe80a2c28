"""The constants script of the real node over real HTTP, with the hub's address taken from
VELK_HUB_URL: whatever that address holds, the script parses in a real JavaScript engine and
reads it back as given.

Each node lives past the window's opening, so the module runs its own Xvfb.
"""

import json
import subprocess
import unittest

from velk_harness import setUpModule, tearDownModule, display_name  # noqa: F401
from velk_harness import TEST_PHRASE, Node, TempDir, clean_env, compact, default_save_state, free_port, request

TEST_NODE_ID = "VELKNf39fd6e51aad88f6f4ce6ab8827279cfffb92266"
TEST_ADDRESS = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"
# Every address lies on a closed local port, so nothing the node sends there leaves the machine.
BASE = "http://127.0.0.1:9/"
HUB_URLS = {
    "code between the quotes": BASE + "'+(globalThis.injected=1)+'",
    "trailing backslash": BASE + "hub\\",
    "quotes and backslashes": BASE + "a\"b'c`d\\'e\\\\",
    "line breaks": BASE + "a\nb\rc\r\nd",
    "line and paragraph separators": BASE + "a\u2028b\u2029c",
    "end of a script element": BASE + "</script><script>globalThis.injected=1</script>",
    "control characters": BASE + "a\tb\x01c\x1fd\x7fe",
    "non-ASCII": BASE + "café/日本/😀",
}

# Runs the script from stdin in a fresh context and prints what it declared, and whether any of it
# ran as code.
READ_BACK = """
const vm = require("vm");
let script = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => { script += chunk; });
process.stdin.on("end", () => {
  const context = vm.createContext({});
  const read = vm.runInContext(
      script + "\\n;({hub_url, node_id, wallet_address, injected: typeof globalThis.injected})", context);
  process.stdout.write(JSON.stringify(read));
});
"""


class ConstantsScript(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.cleanup)

    def script_with_hub_url(self, name, hub_url):
        runtime = self.tmp.path / name
        (runtime / ".keys").mkdir(parents=True, mode=0o700)
        (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
        port = free_port()
        (runtime / "save.sdb").write_text(compact(default_save_state(
            node_id=TEST_NODE_ID, config={"network": {"host": "127.0.0.1", "port": port}})))
        node = Node(runtime, display_name(), env=clean_env(
            DISPLAY=display_name(), HOME=str(self.tmp.path), XDG_STATE_HOME=str(self.tmp.path / "state"),
            VELK_HUB_URL=hub_url))
        try:
            node.wait_until_up(port)
            reply = request(port, "GET", "/dynamic/const.js")
        finally:
            node.stop()
        self.assertEqual(reply.status, 200)
        return reply.body.decode()

    def test_any_hub_url_reads_back_as_given(self):
        for what, hub_url in HUB_URLS.items():
            with self.subTest(what):
                script = self.script_with_hub_url(what.replace(" ", "-"), hub_url)
                lines = script.split("\n")
                self.assertEqual(len(lines), 15, script)
                self.assertTrue(lines[5].startswith("        let hub_url = '") and lines[5].endswith("';"), lines[5])
                run = subprocess.run(["node", "-e", READ_BACK], input=script.encode(), capture_output=True,
                                     timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace") + script)
                self.assertEqual(json.loads(run.stdout), {
                    "hub_url": hub_url, "node_id": TEST_NODE_ID, "wallet_address": TEST_ADDRESS,
                    "injected": "undefined"})


if __name__ == "__main__":
    unittest.main()
