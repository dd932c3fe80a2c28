"""Killing the node with SIGKILL at random moments of its saver's work never leaves a broken save.sdb."""

import json
import random
import threading
import time
import unittest

from velk_harness import setUpModule, tearDownModule, display_name  # noqa: F401
from velk_harness import TEST_PHRASE, Node, TempDir, compact, default_save_state, resource
ROUNDS = 4
NODES_PER_ROUND = 3
RESOURCES = 20000  # about 20 MB of save file, so that a write takes long enough to be cut


RESOURCE_LIST = [resource(varnholt_id=f"id-{i}", name=f"resource-{i}-" + "x" * 600, tags=["t"] * 20)
                 for i in range(RESOURCES)]


def stamp(path):
    """What changes with every write of a file, whether in place or by a rename over it."""
    try:
        status = path.stat()
    except FileNotFoundError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns


def big_save_file():
    """The same resources for every node, each node with a web server port of its own."""
    return compact(default_save_state(resources=RESOURCE_LIST))


class SaverCrash(unittest.TestCase):
    def test_kill_during_saves_leaves_a_complete_file(self):
        tmp = TempDir()
        self.addCleanup(tmp.cleanup)
        random_source = random.Random()
        seed = random_source.randrange(2**32)
        random_source.seed(seed)
        outcomes = []
        failures = []
        lock = threading.Lock()

        def one_run(index, wait_for_the_write, delay):
            runtime = tmp.path / f"node-{index}"
            if not runtime.exists():
                runtime.mkdir()
                (runtime / ".keys").mkdir(mode=0o700)
                (runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
                (runtime / "save.sdb").write_text(big_save_file())
            temporary = runtime / "save.sdb.tmp"
            if temporary.exists():
                temporary.unlink()
            saved_as_given = stamp(runtime / "save.sdb")
            node = Node(runtime, display_name())
            try:
                if wait_for_the_write:
                    # Aim inside the write: wait for the file it writes to appear, then cut it somewhere.
                    saw_the_pass = node.wait_for(lambda: temporary.exists(), timeout=60, poll=0.001)
                else:
                    # Aim at the moment save.sdb itself changes: for a saver that wrote it in place
                    # that is inside its write.
                    saw_the_pass = node.wait_for(lambda: stamp(runtime / "save.sdb") != saved_as_given,
                                                 timeout=60, poll=0.001)
                time.sleep(delay)  # the cut's place, drawn at random
                alive = node.process.poll() is None
            finally:
                node.stop()
            text = (runtime / "save.sdb").read_text()
            try:
                state = json.loads(text)
                complete = len(state["resources"]) == RESOURCES and text == compact(state)
            except ValueError as error:
                complete = False
                state = str(error)
            # A temporary file left behind means the kill came between its creation and the rename.
            cut_mid_write = temporary.exists()
            with lock:
                outcomes.append(cut_mid_write)
                if not saw_the_pass or not alive or not complete:
                    failures.append((index, saw_the_pass, alive, complete, node.output()[-500:]))

        for round_number in range(ROUNDS):
            threads = []
            for slot in range(NODES_PER_ROUND):
                wait_for_the_write = (round_number + slot) % 3 != 0
                delay = random_source.uniform(0.0, 0.04)
                threads.append(threading.Thread(target=one_run, args=(slot, wait_for_the_write, delay)))
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        self.assertEqual(failures, [], f"random seed {seed}")
        self.assertTrue(any(outcomes), f"no kill landed inside a write (random seed {seed}); the test proved nothing")


if __name__ == "__main__":
    unittest.main()
