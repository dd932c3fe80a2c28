"""Colour of the log tags, decided from the environment and whether standard output is a terminal."""

import os
import pty
import subprocess
import tty
import unittest

from velk_harness import BINARY, TempDir, clean_env

MESSAGE = "No file was passed to -c flag"
PLAIN = f"[ERROR] {MESSAGE}\n".encode()
COLOURED = f"\x1b[91m[ERROR]\x1b[0m {MESSAGE}\n".encode()


def run_failing_command(env, terminal):
    """Runs `velk -c` (an Error line, exit 1) with standard output on a pseudo-terminal or a pipe."""
    if not terminal:
        result = subprocess.run([str(BINARY), "-c"], env=env, capture_output=True, timeout=10)
        return result.returncode, result.stdout
    controller, terminal_end = pty.openpty()
    # Raw mode: the terminal must not turn "\n" into "\r\n" on the way.
    tty.setraw(terminal_end)
    process = subprocess.Popen([str(BINARY), "-c"], env=env, stdout=terminal_end, stderr=subprocess.DEVNULL)
    os.close(terminal_end)
    output = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        output += chunk
    os.close(controller)
    return process.wait(10), output


class ConsoleLog(unittest.TestCase):
    def test_colour_decision(self):
        tmp = TempDir()
        self.addCleanup(tmp.cleanup)
        cases = [
            # (variables, standard output is a terminal, expected line)
            ({}, False, PLAIN),
            ({}, True, COLOURED),
            ({"CLICOLOR_FORCE": "1"}, False, COLOURED),
            ({"CLICOLOR_FORCE": "0"}, False, PLAIN),
            ({"CLICOLOR_FORCE": "0"}, True, COLOURED),
            ({"NO_COLOR": ""}, True, PLAIN),
            ({"NO_COLOR": "", "CLICOLOR_FORCE": "1"}, True, COLOURED),
            ({"CLICOLOR": "0"}, True, PLAIN),
            ({"CLICOLOR": "1"}, False, PLAIN),
            ({"CLICOLOR_FORCE": os.fsdecode(b"\xff")}, False, PLAIN),
        ]
        for variables, terminal, expected in cases:
            with self.subTest(variables=variables, terminal=terminal):
                env = clean_env(HOME=str(tmp.path), **variables)
                code, output = run_failing_command(env, terminal)
                self.assertEqual(code, 1)
                self.assertEqual(output, expected)


if __name__ == "__main__":
    unittest.main()
