"""Start-up of the real node: runtime folders, wallet, the restore of save.sdb and the saver.

Each node here lives past the window's opening, so the module runs its own Xvfb.
"""

import json
import os
import stat
import time
import unittest

from velk_harness import setUpModule, tearDownModule, display_name  # noqa: F401
from velk_harness import Node, TempDir, clean_env, compact, default_save_state, resource, run_velk

TEST_PHRASE = "test test test test test test test test test test test junk"
TEST_NODE_ID = "VELKNf39fd6e51aad88f6f4ce6ab8827279cfffb92266"
SAVE_KEYS = ["resources", "node_id", "node_status", "node_stats", "config", "chat", "settings"]


class StartUp(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.cleanup)
        self.runtime = self.tmp.path / "runtime"
        self.runtime.mkdir()

    def start(self, *args):
        node = Node(self.runtime, display_name(), args=args)
        self.addCleanup(node.stop)
        return node

    def wait_for_save(self, node, timeout=15):
        save = self.runtime / "save.sdb"
        self.assertTrue(node.wait_for(lambda: save.is_file(), timeout), node.output())
        return save

    def test_first_start_prepares_the_runtime_directory(self):
        node = self.start()
        save = self.wait_for_save(node)
        self.assertIsNone(node.process.poll(), node.output())

        self.assertTrue((self.runtime / "resources").is_dir())
        keys = self.runtime / ".keys"
        self.assertEqual(stat.S_IMODE(keys.stat().st_mode) & 0o077, 0, "only the owner reaches .keys")
        seed = keys / "seed.txt"
        self.assertEqual(stat.S_IMODE(seed.stat().st_mode), 0o600)
        words = seed.read_text()
        self.assertRegex(words, r"^[a-z]+( [a-z]+){11}$")

        text = save.read_text()
        state = json.loads(text)
        self.assertEqual(list(state), SAVE_KEYS)
        self.assertEqual(text, compact(state), "compact, no line end")
        self.assertRegex(state["node_id"], r"^VELKN[0-9a-f]{40}$")
        self.assertEqual(state["chat"], {"mount_status": "Unmounted", "namespace": "", "name": "", "sessions": []})
        self.assertEqual(state["config"], {"network": {"host": "127.0.0.1", "port": 6968}})
        self.assertEqual(state["settings"]["chat_system_prompt"], "You are a helpful assistant.")

        output = node.output()
        self.assertIn("[INFO] Initializing velk\n", output)
        self.assertIn(f"[INFO] Using custom runtime path: {self.runtime}\n", output)
        self.assertIn("[INFO] starting backend at http://127.0.0.1:6968\n", output)

        # The same phrase file gives the same identity at the next start.
        node.stop()
        save.unlink()
        again = self.start()
        self.wait_for_save(again)
        self.assertEqual(json.loads(save.read_text())["node_id"], state["node_id"])
        self.assertEqual(seed.read_text(), words)

    def test_hand_made_save_file_is_restored_and_rewritten_in_field_order(self):
        (self.runtime / ".keys").mkdir(mode=0o700)
        (self.runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE + "\n")
        resources = [
            resource(status="Seeding", varnholt_id="a", name="quote \" back \\ slash / é \u0001"),
            resource(status="Paused", varnholt_id="b", download_progress="12.50%", should_pause=True),
            resource(status="Downloading", varnholt_id="c", time_published=-1, size=2**64 - 1),
        ]
        chat = {"mount_status": "Mounted", "namespace": "acme", "name": "tiny.gguf",
                "sessions": [{"name": "s\n1", "messages": [{"role": "user", "content": "hi \t\"there\""}]}]}
        saved = default_save_state(resources=resources, node_id="VELKNsomebodyelse", node_status="Offline",
                                   chat=chat, config={"network": {"host": "127.0.0.1", "port": 7001}})
        saved["node_stats"]["storage_used"] = [[1700000000000, 1], [1700000001000, 2]]
        # Keys in reverse order, an unknown key with a nested value, blanks and a final line break.
        hand_made = {"unknown": {"nested": [1, {"x": None}]}}
        for key in reversed(SAVE_KEYS):
            hand_made[key] = saved[key]
        (self.runtime / "save.sdb").write_text(json.dumps(hand_made, indent=2) + "\n")

        node = self.start("-c", "settings.json")
        self.assertTrue(node.wait_for(lambda: compact(json.loads((self.runtime / "save.sdb").read_text())) ==
                                      (self.runtime / "save.sdb").read_text(), 15), node.output())

        written_text = (self.runtime / "save.sdb").read_text()
        written = json.loads(written_text)
        self.assertEqual(list(written), SAVE_KEYS, "the seven keys in field order, the unknown one dropped")
        self.assertEqual(written_text, compact(written))
        self.assertEqual(written["node_id"], TEST_NODE_ID)
        self.assertEqual(written["chat"], dict(chat, mount_status="Unmounted"))
        self.assertEqual(written["config"], saved["config"])
        self.assertEqual(written["settings"], saved["settings"])
        self.assertEqual(written["node_status"], "Offline")
        # Every saved resource is back as Pending, and the node service has since taken it on
        # (Downloading; its request flags met no torrent yet and were cleared).
        moved_on = ("status", "should_pause", "should_unpause")
        self.assertEqual([{k: v for k, v in r.items() if k not in moved_on} for r in written["resources"]],
                         [{k: v for k, v in r.items() if k not in moved_on} for r in resources])
        self.assertTrue(all(r["status"] in ("Pending", "Downloading") for r in written["resources"]))
        self.assertEqual(list(written["resources"][0]), list(resources[0]), "resource keys in field order")
        # Saved samples stay, the analytics append after them.
        self.assertEqual(written["node_stats"]["storage_used"][:2], saved["node_stats"]["storage_used"])
        output = node.output()
        self.assertIn("[INFO] Initializing velk with custom config file: settings.json\n", output)
        self.assertIn("[INFO] starting backend at http://127.0.0.1:7001\n", output)
        self.assertFalse((self.runtime / "settings.json").exists())

    def test_unusable_save_file_stops_start_up_and_stays_as_it_was(self):
        good = compact(default_save_state(config={"network": {"host": "127.0.0.1", "port": 6968}}))
        cases = {
            "cut off": good[: len(good) // 2].encode(),
            "empty": b"",
            "byte-order mark": b"\xef\xbb\xbf" + good.encode(),
            "second value": (good + "{}").encode(),
            "node_id missing": compact({k: v for k, v in default_save_state().items() if k != "node_id"}).encode(),
            "node_id not a string": compact(default_save_state(node_id=5)).encode(),
            "port out of range": compact(default_save_state(config={"network": {"host": "h", "port": 65536}})).encode(),
            "port with a fraction": good.replace('"port":6968', '"port":6968.0').encode(),
            "sample of three": compact(default_save_state(node_stats={
                **default_save_state()["node_stats"], "online_nodes": [[1, 2, 3]]})).encode(),
            "negative sample": good.replace('"total_nodes":[]', '"total_nodes":[[1,-2]]').encode(),
            "doubled key": good.replace('"node_status":"Online"', '"node_status":"Online","node_status":"Online"').encode(),
            "not UTF-8": good.replace('"You are', '"\xff You are').encode("latin-1"),
        }
        for what, content in cases.items():
            with self.subTest(what):
                save = self.runtime / "save.sdb"
                save.write_bytes(content)
                result = run_velk(["run", "-r", str(self.runtime)], clean_env(HOME=str(self.tmp.path)))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(save.read_bytes(), content)
                last = result.stdout.decode(errors="replace").splitlines()[-1]
                self.assertTrue(last.startswith("[ERROR] Failed to load ") and str(save) in last, last)

    def test_a_directory_named_save_sdb_makes_every_pass_fail_loudly(self):
        (self.runtime / "save.sdb").mkdir()
        node = self.start()
        self.assertTrue(node.wait_for_output(f"[ERROR] Failed to save state to {self.runtime}/save.sdb", 15),
                        node.output())
        self.assertIsNone(node.process.poll(), "the node goes on")
        self.assertTrue((self.runtime / "save.sdb").is_dir())

    def test_invalid_phrase_file_stops_start_up_and_stays(self):
        (self.runtime / ".keys").mkdir(mode=0o700)
        seed = self.runtime / ".keys" / "seed.txt"
        for content in (TEST_PHRASE + "\r\n", TEST_PHRASE.replace(" ", "  ", 1), TEST_PHRASE.upper()):
            with self.subTest(content=content):
                seed.write_bytes(content.encode())
                result = run_velk(["run", "-r", str(self.runtime)], clean_env(HOME=str(self.tmp.path)))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(seed.read_bytes(), content.encode())
                self.assertIn(str(seed), result.stdout.decode().splitlines()[-1])
                self.assertFalse((self.runtime / "save.sdb").exists())


if __name__ == "__main__":
    unittest.main()
