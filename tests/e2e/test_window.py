"""End-to-end tests of the desktop window of the real `velk` binary.

NEEDS TCP PORT 6968 ON 127.0.0.1 FREE: the window always opens http://localhost:6968/, so the test
serves that address itself. The node's own web server is moved to another port through save.sdb.

Needs Xvfb (package xvfb) and xwininfo/xprop (package x11-utils); talks to the X server through
libX11 with ctypes to close the window the way a window manager does.

    VELK_BINARY=build/velk /usr/bin/python3 -m unittest tests/e2e/test_window.py -v
"""

import ctypes
import http.server
import json
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from velk_harness import free_port

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("VELK_BINARY", REPO / "build" / "velk"))

WINDOW_PORT = 6968
TITLE = "Velk Studio"
APP_ID = "com.brenvik.studio"
PAGE_TITLE = "window test page"
WINDOW_DELAY_S = 2.0
# Generous: the first start of WebKit's helper processes can take a few seconds on a loaded machine.
WAIT_S = 30.0

PAGE = f"""<!doctype html>
<html><head><meta charset="utf-8"><title>{PAGE_TITLE}</title></head>
<body><h1>{PAGE_TITLE}</h1>
<script>fetch('/loaded?title=' + encodeURIComponent(document.title));</script>
</body></html>
""".encode()


def write_save_file(runtime_dir, node_port, hub_url):
    """A save.sdb that puts the node's web server on node_port, leaving 6968 to the test."""
    state = {
        "resources": [],
        "node_id": "",
        "node_status": "Offline",
        "node_stats": {
            "total_nodes": [],
            "online_nodes": [],
            "storage_used": [],
            "download_bandwidth": [],
            "upload_bandwidth": [],
        },
        "config": {"network": {"host": "127.0.0.1", "port": node_port}},
        "chat": {"mount_status": "Unmounted", "namespace": "", "name": "", "sessions": []},
        "settings": {
            "chat_system_prompt": "",
            "velk_hub_url": hub_url,
            "eth_rpc": hub_url,
            "base_rpc": hub_url,
            "velk_contract_eth": "",
            "velk_contract_base": "",
            "crowdsale_contract_eth": "",
            "crowdsale_contract_base": "",
        },
    }
    (Path(runtime_dir) / "save.sdb").write_text(json.dumps(state, separators=(",", ":")))


def process_group_of_client(client_port):
    """The process group of the local process that owns the connection from client_port to the
    window port, found through /proc; None when it cannot be told."""
    ipv4_loopback = "0100007F"
    local = f"{ipv4_loopback}:{client_port:04X}"
    remote = f"{ipv4_loopback}:{WINDOW_PORT:04X}"
    inode = None
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1] == local and fields[2] == remote and fields[9] != "0":
                inode = fields[9]
                break
    if inode is None:
        return None
    target = f"socket:[{inode}]"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    return os.getpgid(int(pid))
        except OSError:
            continue
    return None


class PageServer:
    """Serves the test page on 127.0.0.1:6968 and records every request with its time and the
    process group that sent it: windows of other velk processes on this machine may call too."""

    def __init__(self):
        self.requests = []
        self._changed = threading.Condition()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                group = process_group_of_client(self.client_address[1])
                with owner._changed:
                    owner.requests.append((time.monotonic(), self.path, group))
                    owner._changed.notify_all()
                path = urlsplit(self.path).path
                body = PAGE if path == "/" else b""
                self.send_response(200 if path in ("/", "/loaded") else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", WINDOW_PORT), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def paths(self, group):
        with self._changed:
            return [path for _, path, sender in self.requests if sender == group]

    def all_requests(self):
        with self._changed:
            return [(path, sender) for _, path, sender in self.requests]

    def wait_for(self, path, group, timeout):
        """(time, full path) of the first request from group to path (query ignored), or None."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for at, seen, sender in self.requests:
                    if sender == group and urlsplit(seen).path == path:
                        return at, seen
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)


class Xvfb:
    """A private X server on the first free display number."""

    def __init__(self):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                 "-nolisten", "tcp"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        try:
            number = b""
            deadline = time.monotonic() + 20
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    self.stop()
                    raise RuntimeError("Xvfb did not report its display number")
                number += chunk
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def x_tool(display, *args):
    return subprocess.run(list(args), env={**os.environ, "DISPLAY": display}, check=True,
                          capture_output=True, text=True, timeout=10).stdout


# One line of `xwininfo -root -children`:   0x200010 "Velk Studio": ("res" "class")  1500x800+0+0  +0+0
WINDOW_LINE = re.compile(
    r'^\s*(0x[0-9a-f]+) "(.*)": \((?:"([^"]*)" "([^"]*)")?\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)',
    re.MULTILINE)


def top_level_windows(display):
    """Mapped direct children of the root window, as dicts."""
    windows = []
    for match in WINDOW_LINE.finditer(x_tool(display, "xwininfo", "-root", "-children")):
        window_id, name, res_name, res_class, width, height = match.groups()[:6]
        info = x_tool(display, "xwininfo", "-id", window_id)
        if "Map State: IsViewable" not in info:
            continue
        windows.append({"id": window_id, "name": name, "class": (res_name, res_class),
                        "size": (int(width), int(height))})
    return windows


def send_close_request(display, window_id):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.restype = ctypes.c_int
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    client_message = 33
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open X display {display}")
    try:
        event = XEvent()
        event.xclient.type = client_message
        event.xclient.window = int(window_id, 16)
        event.xclient.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        if not x11.XSendEvent(connection, int(window_id, 16), 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


class VelkProcess:
    """The binary in a process group of its own, so WebKit's helpers are stopped with it."""

    def __init__(self, args, env, log_dir):
        self.stdout_path = Path(log_dir) / "velk.stdout"
        self.stderr_path = Path(log_dir) / "velk.stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.started = time.monotonic()
            self.process = subprocess.Popen([str(BINARY), *args], env=env, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def output(self):
        return (f"stdout:\n{self.stdout_path.read_text(errors='replace')}\n"
                f"stderr:\n{self.stderr_path.read_text(errors='replace')}")


class WindowTestCase(unittest.TestCase):
    def setUp(self):
        if not BINARY.is_file():
            self.fail(f"no velk binary at {BINARY} (set VELK_BINARY)")
        work = tempfile.TemporaryDirectory(prefix="velk-window-")
        self.addCleanup(work.cleanup)
        self.work = Path(work.name)
        self.runtime_dir = self.work / "runtime"
        self.runtime_dir.mkdir()
        home = self.work / "home"
        home.mkdir()
        # Nothing listens here, so neither the node nor the pages reach any outside service.
        dead_url = f"http://127.0.0.1:{free_port()}"
        write_save_file(self.runtime_dir, free_port(), dead_url)
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(HOME=str(home), VELK_HUB_URL=dead_url)

    def start_velk(self, *args):
        velk = VelkProcess(args, self.env, self.work)
        self.addCleanup(velk.stop)
        return velk


class WindowUnderXvfbTest(WindowTestCase):
    def setUp(self):
        super().setUp()
        # GLib resolves "localhost" to ::1 before 127.0.0.1; a stray server there would take the
        # window's requests instead of ours.
        with socket.socket(socket.AF_INET6) as probe:
            probe.settimeout(1)
            if probe.connect_ex(("::1", WINDOW_PORT, 0, 0)) == 0:
                self.fail(f"something listens on [::1]:{WINDOW_PORT}; the test needs it free")
        try:
            self.server = PageServer()
        except OSError as error:
            self.fail(f"cannot serve 127.0.0.1:{WINDOW_PORT} (the test needs it free): {error}")
        self.addCleanup(self.server.stop)
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.env["DISPLAY"] = self.xvfb.display

    def wait_for_window(self, velk):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            windows = [w for w in top_level_windows(self.xvfb.display) if w["name"] == TITLE]
            if windows:
                return windows
            self.assertIsNone(velk.process.poll(), "velk ended before its window showed\n"
                              + velk.output())
            time.sleep(0.2)
        self.fail("no window titled Velk Studio appeared\n" + velk.output())

    def test_window_shows_the_local_page_and_closing_it_ends_the_process(self):
        velk = self.start_velk("run", "-r", str(self.runtime_dir))

        group = velk.process.pid  # its own session, so also its process group
        root = self.server.wait_for("/", group, WAIT_S)
        self.assertIsNotNone(root, f"the window never requested /; seen: "
                             f"{self.server.all_requests()}\n" + velk.output())
        self.assertGreaterEqual(root[0] - velk.started, WINDOW_DELAY_S - 0.1,
                                "the page was requested before the start-up pause was over")
        loaded = self.server.wait_for("/loaded", group, WAIT_S)
        self.assertIsNotNone(loaded, "the page's script never ran\n" + velk.output())
        self.assertEqual(parse_qs(urlsplit(loaded[1]).query).get("title"), [PAGE_TITLE])

        windows = self.wait_for_window(velk)
        self.assertEqual(len(windows), 1, windows)
        window = windows[0]
        self.assertEqual(window["size"], (1500, 800))
        self.assertEqual(window["class"], (APP_ID, APP_ID))

        role = x_tool(self.xvfb.display, "xprop", "-id", window["id"], "-notype", "WM_WINDOW_ROLE")
        self.assertEqual(role.strip(), 'WM_WINDOW_ROLE = "main"')
        icon_text = x_tool(self.xvfb.display, "xprop", "-id", window["id"], "-notype",
                           "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        match = re.fullmatch(r"_NET_WM_ICON = ([\d, ]+)\n", icon_text)
        self.assertIsNotNone(match, f"the window has no icon: {icon_text!r}")
        icon = [int(value) for value in match.group(1).split(",")]
        width, height, pixels = icon[0], icon[1], icon[2:]
        self.assertEqual((width, height, len(pixels)), (32, 32, 32 * 32))
        alpha = [argb >> 24 for argb in pixels]
        self.assertEqual(alpha[0], 0, "the icon's corner should be transparent")
        self.assertEqual(alpha[16 * 32 + 16], 255, "the icon's centre should be opaque")
        self.assertGreater(len({argb & 0xFFFFFF for argb, a in zip(pixels, alpha) if a == 255}), 2,
                           "the icon should show a picture, not one flat colour")

        # The URL is loaded once: nothing reloads the page after it ran.
        time.sleep(1)  # a while in which a reload would show
        paths = self.server.paths(group)
        self.assertEqual([urlsplit(p).path for p in paths].count("/"), 1, paths)

        send_close_request(self.xvfb.display, window["id"])
        try:
            code = velk.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.fail("velk did not end after its window was closed\n" + velk.output())
        self.assertEqual(code, 0, velk.output())
        self.assertNotIn("Error while running", velk.stderr_path.read_text())


class WindowWithoutDisplayTest(WindowTestCase):
    def test_help_ends_the_process_before_the_window_is_tried(self):
        # Without a display, trying the window early would end the process with an error.
        velk = self.start_velk("-h", "-r", str(self.runtime_dir))
        try:
            code = velk.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.fail("velk -h did not end\n" + velk.output())
        elapsed = time.monotonic() - velk.started
        self.assertEqual(code, 0, velk.output())
        self.assertLess(elapsed, WINDOW_DELAY_S, "velk -h waited for the window")
        self.assertNotIn("Error while running", velk.stderr_path.read_text())

    def test_missing_display_is_reported_and_ends_the_process_with_an_error(self):
        velk = self.start_velk("run", "-r", str(self.runtime_dir))
        try:
            code = velk.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.fail("velk kept running without a display\n" + velk.output())
        elapsed = time.monotonic() - velk.started
        self.assertNotEqual(code, 0, velk.output())
        self.assertGreaterEqual(elapsed, WINDOW_DELAY_S - 0.1, "the window was tried before the pause")
        stderr = velk.stderr_path.read_text()
        self.assertRegex(stderr, re.compile(r"^Error while running velk application: .*display",
                                            re.MULTILINE), velk.output())


if __name__ == "__main__":
    unittest.main()
