#!/usr/bin/python3
"""The whole program's memory with its window open: velk and the WebKit helper processes it starts.

`build/velk run` under a private Xvfb, with devhub as its hub, opens its window on
http://localhost:6968/ (the hub page and its listing). Once the page has asked the hub for its
listing and a settling time has passed, every process of the program's session (velk itself,
WebKitWebProcess, WebKitNetworkProcess) is sampled: resident memory (VmRSS), proportional set size
(Pss of /proc/PID/smaps_rollup, shared pages split between their users) and private memory
(Private_Clean + Private_Dirty); velk's own part is shown apart. With --peer-binary, a second build
(for example the program before a change to its window settings) runs in alternating rounds (ours,
peer, ours, peer...) and the ratio of the medians is given. The machine's load (/proc/loadavg,
1 minute) is printed with every figure.

The window's address is fixed, so this needs 127.0.0.1:6968 free; beside other runs that use it:

    flock /tmp/velk-fixed-ports.lock /usr/bin/python3 bench/window_memory_bench.py \\
        [--rounds 3] [--settle 20] [--binary build/velk] [--peer-binary OTHER]
"""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from velk_harness import Devhub, TempDir, Xvfb, answers_ping, clean_env, compact, default_save_state  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
WINDOW_PORT = 6968


def load_1m():
    return float(Path("/proc/loadavg").read_text().split()[0])


def processes_of_session(sid):
    """{pid: name} of every process whose session is `sid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid:
            found[int(entry)] = name
    return found


def memory_kib(pid):
    """(rss, pss, private) in KiB of one process."""
    values = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        key, _, rest = line.partition(":")
        values[key] = int(rest.split()[0])
    return values["Rss"], values["Pss"], values["Private_Clean"] + values["Private_Dirty"]


def kind_of(pid, name, velk_pid):
    if pid == velk_pid:
        return "velk"
    if name.startswith("WebKitWebProc"):
        return "web"
    if name.startswith("WebKitNetwork"):
        return "network"
    return "other"


def run_once(binary, hub, display, settle):
    """Starts the program, waits for its page and the settling time; gives {kind: (rss, pss, private)}."""
    folder = TempDir()
    runtime = folder.path / "runtime"
    runtime.mkdir()
    home = folder.path / "home"
    home.mkdir()
    state = default_save_state(config={"network": {"host": "127.0.0.1", "port": WINDOW_PORT}})
    state["settings"]["velk_hub_url"] = hub.url
    (runtime / "save.sdb").write_text(compact(state))
    env = clean_env(DISPLAY=display, HOME=str(home), VELK_HUB_URL=hub.url,
                    XDG_STATE_HOME=str(folder.path / "state"), XDG_CACHE_HOME=str(folder.path / "cache"),
                    XDG_DATA_HOME=str(folder.path / "data"))
    hub.call("DELETE", "/__control/record")
    with open(folder.path / "velk.out", "wb") as out:
        process = subprocess.Popen([str(binary), "run", "-r", str(runtime)], env=env, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not answers_ping(WINDOW_PORT):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("velk did not come up: " + (folder.path / "velk.out").read_text(errors="replace"))
            time.sleep(0.1)
        # The window's page has drawn its listing once it asked the hub for it.
        while not any(r["path"] == "/api/get_trending" for r in hub.record()["requests"]):
            if time.monotonic() > deadline:
                raise RuntimeError("the window's page never asked the hub for its listing")
            time.sleep(0.2)
        time.sleep(settle)
        totals = {}
        for pid, name in processes_of_session(process.pid).items():
            try:
                sample = memory_kib(pid)
            except (OSError, KeyError):
                continue
            kind = kind_of(pid, name, process.pid)
            previous = totals.get(kind, (0, 0, 0))
            totals[kind] = tuple(a + b for a, b in zip(previous, sample))
        return totals
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(10)
        folder.cleanup()


def port_free(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) != 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.environ.get("VELK_BINARY", str(REPO / "build" / "velk")))
    parser.add_argument("--peer-binary")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=20.0, help="seconds after the page's listing")
    args = parser.parse_args()
    if not port_free(WINDOW_PORT):
        sys.exit(f"127.0.0.1:{WINDOW_PORT} is in use: the window needs it (run under flock)")

    variants = [("ours", Path(args.binary).resolve())]
    if args.peer_binary:
        variants.append(("peer", Path(args.peer_binary).resolve()))
    xvfb = Xvfb()
    hub = Devhub()
    runs = {name: [] for name, _ in variants}
    try:
        for round_number in range(args.rounds):
            for name, binary in variants:
                load = load_1m()
                totals = run_once(binary, hub, xvfb.display, args.settle)
                runs[name].append((totals, load))
                whole = [sum(v[i] for v in totals.values()) / 1024 for i in range(3)]
                print(f"round {round_number + 1} {name}: whole program rss {whole[0]:.1f} pss {whole[1]:.1f} "
                      f"private {whole[2]:.1f} MiB; " + ", ".join(
                          f"{kind} pss {v[1] / 1024:.1f}" for kind, v in sorted(totals.items())) +
                      f" (load {load:.1f})", file=sys.stderr)
    finally:
        hub.stop()
        xvfb.stop()

    print(f"{args.rounds} rounds, {args.settle:.0f} s after the window's page drew its listing; "
          "MiB, min/median/max over the rounds")
    medians = {}
    for part in ("whole program", "velk", "web", "network"):
        for index, measure in enumerate(("rss", "pss", "private")):
            line = [f"{part:14} {measure:8}"]
            for name, _ in variants:
                values = []
                for totals, _ in runs[name]:
                    if part == "whole program":
                        values.append(sum(v[index] for v in totals.values()) / 1024)
                    else:
                        values.append(totals.get(part, (0, 0, 0))[index] / 1024)
                loads = [load for _, load in runs[name]]
                medians[name] = statistics.median(values)
                line.append(f"{name} {min(values):7.1f} {medians[name]:7.1f} {max(values):7.1f} "
                            f"(load {min(loads):.1f}-{max(loads):.1f})")
            if args.peer_binary and medians["peer"]:
                line.append(f"ours/peer {medians['ours'] / medians['peer']:.3f}")
            print("  ".join(line))


if __name__ == "__main__":
    main()
