"""The real node and the files it reads and writes: oversized files stop the start cleanly, and the
saver writes only into the file the user's save.sdb stands for, with its mode.

The saver runs 5 s after start, so each node here lives past the window's opening: the module runs
its own Xvfb. Every node listens on a free port of its own.
"""

import json
import os
import stat
import threading
import unittest

from velk_harness import setUpModule, tearDownModule, display_name  # noqa: F401
from velk_harness import TEST_PHRASE, Node, TempDir, clean_env, compact, default_save_state, run_velk

TEST_NODE_ID = "VELKNf39fd6e51aad88f6f4ce6ab8827279cfffb92266"
HUGE = 64 << 30


class FileSafety(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.cleanup)

    def runtime(self, name="runtime", seed=True, save=True):
        runtime = self.tmp.path / name
        runtime.mkdir()
        (runtime / ".keys").mkdir(mode=0o700)
        if seed:
            (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
        if save:
            (runtime / "save.sdb").write_text(compact(default_save_state()))
        return runtime

    def test_a_huge_file_stops_the_start_with_an_error_and_stays(self):
        for which in ("save.sdb", ".keys/seed.txt"):
            with self.subTest(which):
                runtime = self.runtime(which.replace("/", "_"))
                path = runtime / which
                os.truncate(path, HUGE)  # sparse: no disk used
                before = path.stat()
                result = run_velk(["run", "-r", str(runtime)], clean_env(HOME=str(self.tmp.path)), timeout=30)
                output = result.stdout.decode(errors="replace")
                self.assertEqual(result.returncode, 1, output + result.stderr.decode(errors="replace"))
                last = output.splitlines()[-1]
                self.assertTrue(last.startswith("[ERROR] ") and str(path) in last, last)
                after = path.stat()
                self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))

    def run_nodes_until_saved(self, runtimes, saved_file_of):
        """Starts a node in each runtime and waits until each one's first pass wrote its node id."""
        nodes = [Node(runtime, display_name()) for runtime in runtimes]
        for node in nodes:
            self.addCleanup(node.stop)
        done = []

        def wait(node, runtime):
            def written():
                try:
                    return json.loads(saved_file_of(runtime).read_text())["node_id"] == TEST_NODE_ID
                except (OSError, ValueError, KeyError):
                    return False
            done.append(node.wait_for(written, timeout=20, poll=0.1))

        threads = [threading.Thread(target=wait, args=pair) for pair in zip(nodes, runtimes)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(done, [True] * len(nodes), [node.output()[-400:] for node in nodes])
        for node in nodes:
            self.assertIsNone(node.process.poll(), node.output())
        return nodes

    def test_the_saver_writes_only_into_the_file_save_sdb_stands_for(self):
        # A link at the temporary file's name, pointing at the seed file.
        linked_temporary = self.runtime("linked-temporary")
        seed = linked_temporary / ".keys" / "seed.txt"
        (linked_temporary / "save.sdb.tmp").symlink_to(seed)
        # save.sdb is a link to a file elsewhere, of mode 600.
        linked_save = self.runtime("linked-save", save=False)
        elsewhere = self.tmp.path / "elsewhere"
        elsewhere.mkdir()
        real = elsewhere / "real.sdb"
        real.write_text(compact(default_save_state()))
        real.chmod(0o600)
        (linked_save / "save.sdb").symlink_to(real)
        # A plain save.sdb of mode 600.
        private = self.runtime("private")
        (private / "save.sdb").chmod(0o600)

        self.run_nodes_until_saved([linked_temporary, linked_save, private], lambda runtime: runtime / "save.sdb")

        self.assertEqual(seed.read_text(), TEST_PHRASE, "the seed file is untouched")
        self.assertFalse((linked_temporary / "save.sdb").is_symlink())
        self.assertFalse(os.path.lexists(linked_temporary / "save.sdb.tmp"))

        self.assertTrue((linked_save / "save.sdb").is_symlink(), "the user's link stays")
        self.assertEqual(os.readlink(linked_save / "save.sdb"), str(real))
        self.assertEqual(json.loads(real.read_text())["node_id"], TEST_NODE_ID, "its target is saved to")
        self.assertEqual(stat.S_IMODE(real.stat().st_mode), 0o600)
        self.assertEqual(sorted(path.name for path in elsewhere.iterdir()), ["real.sdb"])

        self.assertEqual(stat.S_IMODE((private / "save.sdb").stat().st_mode), 0o600)

    def test_the_saver_leaves_a_device_or_fifo_behind_a_linked_save_sdb_as_it_is(self):
        targets = self.tmp.path / "targets"
        targets.mkdir()
        device = targets / "null"
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the numbers of /dev/null
        fifo = targets / "fifo"
        os.mkfifo(fifo, 0o600)
        cases = {device: "a character device", fifo: "a FIFO"}
        before = {target: target.lstat() for target in cases}

        runtimes = {target: self.runtime(target.name) for target in cases}
        nodes = {}
        for target, runtime in runtimes.items():
            port = json.loads((runtime / "save.sdb").read_text())["config"]["network"]["port"]
            nodes[target] = node = Node(runtime, display_name())
            self.addCleanup(node.stop)
            node.wait_until_up(port)
            # The node came up on the port of its own save.sdb; only now does that become the link.
            link = runtime / "save.sdb.link"
            link.symlink_to(target)
            os.replace(link, runtime / "save.sdb")

        def fails_twice(target):
            line = (f"[ERROR] Failed to save state to {runtimes[target]}/save.sdb: "
                    f"cannot replace {target}: {cases[target]}, not a regular file\n")
            return nodes[target].wait_for(lambda: nodes[target].output().count(line) >= 2, timeout=30, poll=0.1)

        for target in cases:
            with self.subTest(target.name):
                self.assertTrue(fails_twice(target), nodes[target].output()[-1000:])
                self.assertIsNone(nodes[target].process.poll(), "the node goes on")
                after = target.lstat()
                self.assertEqual((stat.S_IFMT(after.st_mode), after.st_ino, after.st_rdev),
                                 (stat.S_IFMT(before[target].st_mode), before[target].st_ino, before[target].st_rdev))
                self.assertEqual(os.readlink(runtimes[target] / "save.sdb"), str(target), "the link stays")
                self.assertFalse(os.path.lexists(runtimes[target] / "save.sdb.tmp"))
        self.assertEqual(sorted(path.name for path in targets.iterdir()), ["fifo", "null"], "nothing written beside")
        self.assertTrue(stat.S_ISCHR(device.lstat().st_mode))
        self.assertEqual(device.lstat().st_rdev, os.makedev(1, 3))


if __name__ == "__main__":
    unittest.main()
