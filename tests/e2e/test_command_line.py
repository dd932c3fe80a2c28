"""The command line of the real binary: texts, messages and exit codes, byte for byte."""

import os
import subprocess
import unittest
from pathlib import Path

from velk_harness import BINARY, TempDir, clean_env, run_velk

HELP = (
    "velk - v0.0.0\n"
    "\n"
    "USAGE:\n"
    "  velk [COMMAND] [<args>] [OPTIONS]...\n"
    "\n"
    "OPTIONS:\n"
    "  -h --help                Show this screen.\n"
    "  -v --version             Show installed version.\n"
    "  -r <directory>           Specifies a runtime directory\n"
    "\n"
    "COMMANDS:\n"
    "  run                      Run velk\n"
    "\n"
    "EXAMPLES:\n"
    "  velk run\n"
    "\n"
).encode()


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.cleanup)
        self.home = self.tmp.path / "home"
        self.home.mkdir()
        self.env = clean_env(HOME=str(self.home))

    def test_outcomes(self):
        a_file = self.tmp.path / "plain-file"
        a_file.write_text("x")
        missing = self.tmp.path / "missing"
        cases = [
            # (words, environment changes, exit code, standard output)
            (["-h"], {}, 0, HELP),
            (["--help", "run"], {}, 0, HELP),
            (["-x", "-h"], {}, 0, HELP),
            (["-v", "-h"], {}, 0, HELP),
            (["-c"], {}, 1, b"[ERROR] No file was passed to -c flag\n"),
            (["-h", "-c"], {}, 1, b"[ERROR] No file was passed to -c flag\n"),
            (["run", "-r"], {}, 1, b"[ERROR] No path was passed to -r flag\n"),
            (["-r", str(missing)], {}, 1,
             f"[INFO] {missing}\n[ERROR] canonicalize path failed\n".encode()),
            (["-x", "-y"], {}, 1, b"[ERROR] invalid flag: -y\n"),
            (["--help=1"], {}, 1, b"[ERROR] invalid flag: --help=1\n"),
            (["-H"], {}, 1, b"[ERROR] invalid flag: -H\n"),
            (["-r", str(a_file), "-h"], {}, 1,
             f"[ERROR] cannot create directory {a_file}: File exists\n".encode()),
            (["-h"], {"HOME": str(self.tmp.path / "no" / "such")}, 1,
             f"[ERROR] cannot create directory {self.tmp.path}/no/such/velk: No such file or directory\n".encode()),
            (["-h"], {"HOME": os.fsdecode(b"/tmp/\xff")}, 1, b"[ERROR] could not get home dir\n"),
        ]
        for words, env_changes, code, stdout in cases:
            with self.subTest(words=words, env=env_changes):
                result = run_velk(words, {**self.env, **env_changes})
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.returncode, code)
                self.assertEqual(result.stderr, b"")

    def test_version_text(self):
        result = run_velk(["-v"], self.env)
        self.assertEqual(result.returncode, 0)
        lines = result.stdout.decode().split("\n")
        self.assertEqual(lines[0], "velk - v0.0.0")
        self.assertEqual(lines[1], "")
        about = lines[2:6]
        self.assertTrue(all(line.strip() for line in about), about)
        self.assertIn("https://", about[0])
        self.assertEqual(lines[6:], ["", ""], "an empty line, then the end of the text")

    def test_help_creates_the_default_runtime_directory(self):
        self.assertFalse((self.home / "velk").exists())
        result = run_velk(["-h"], self.env)
        self.assertEqual(result.returncode, 0)
        self.assertTrue((self.home / "velk").is_dir())
        self.assertEqual(list((self.home / "velk").iterdir()), [], "help starts nothing")

    def test_runtime_dir_through_a_link_is_canonical(self):
        real = self.tmp.path / "real"
        real.mkdir()
        (self.tmp.path / "link").symlink_to(real)
        relative = os.path.relpath(self.tmp.path / "link" / "." / "..", Path.cwd()) + "/link"
        # A start-up failure (no display needed: the cut-off save file stops it at once) shows the path it used.
        (real / "save.sdb").write_text("{")
        result = run_velk(["run", "-r", relative], self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"[INFO] Using custom runtime path: {real.resolve()}\n", result.stdout.decode())

    def test_closed_standard_output_changes_no_outcome(self):
        """`velk -h | true`: the reader is gone before the first write, which fails and is ignored."""
        broken = self.tmp.path / "broken"
        broken.mkdir()
        (broken / "save.sdb").write_text("{")
        cases = [
            (["-h"], 0),
            (["-v"], 0),
            (["-c"], 1),
            (["-x"], 1),
            # Start-up runs, logs its first lines and stops at the cut-off save file.
            (["run", "-r", str(broken)], 1),
        ]
        for words, code in cases:
            with self.subTest(words=words):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    # Popen gives the child the default SIGPIPE action back, as a shell would.
                    result = subprocess.run([str(BINARY), *words], env=self.env, stdout=write_end,
                                            stderr=subprocess.PIPE, timeout=15)
                finally:
                    os.close(write_end)
                self.assertEqual(result.returncode, code)
                self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    unittest.main()
