"""The local web server of the real node over real HTTP: routing, static files, bodies, pages,
the constants script, app control and the guard against other origins."""

import gzip
import http.client
import json
import os
import signal
import socket
import stat
import subprocess
import time
import unittest
import zlib
from pathlib import Path

from velk_harness import setUpModule, tearDownModule, display_name  # noqa: F401
from velk_harness import (BINARY, HttpReply, Node, TempDir, answers_ping, clean_env, compact, default_save_state,
                          free_port, request, run_velk, wait_until)

TEST_PHRASE = "test test test test test test test test test test test junk"
TEST_NODE_ID = "VELKNf39fd6e51aad88f6f4ce6ab8827279cfffb92266"
TEST_ADDRESS = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"
# "&" and "=" show the head registry's escaping.
HUB_URL = "http://127.0.0.1:9/hub?a=1&b=2"
HUB_URL_ESCAPED = "http://127.0.0.1:9/hub?a&#x3D;1&amp;b&#x3D;2"

HEAD_TEMPLATE = """<title>{{title}}</title>
{{#if is_chat}}<b>chat page</b>{{/if}}{{#if is_node}}<b>node page</b>{{/if}}
{{#if is_hub}}<a href="{{hub_url}}">hub</a>
{{#each tags}}<span class="tag" data-i="{{@index}}">{{this}}</span>
{{/each}}{{#each publishers}}<img src="{{../hub_url}}/static/img/users/{{this}}.png">
{{/each}}{{/if}}"""
END_TEMPLATE = "<footer>{{title}}end</footer>"
PAGE_TEMPLATE = "<html>{{head}}<main>{{name}}</main>{{end}}</html>"



def wire_request(port, request_line, headers):
    """One request exactly as written (repeated headers, any target), over its own connection;
    gives (status, body)."""
    lines = [request_line, *(f"{name}: {value}" for name, value in headers), "Connection: close", "", ""]
    with socket.create_connection(("127.0.0.1", port), timeout=20) as connection:
        connection.sendall("\r\n".join(lines).encode())
        reply = b""
        while chunk := connection.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def quick_get(port, path, timeout=5):
    """One GET on a fresh connection whose every wait is at most `timeout` seconds."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers={"Host": f"localhost:{port}"})
        response = connection.getresponse()
        return HttpReply(response.status, response.getheaders(), response.read())
    finally:
        connection.close()


class WebServer(unittest.TestCase):
    """One node for the whole class; tests that change shared things put them back."""

    @classmethod
    def setUpClass(cls):
        # Class clean-ups run even when the set-up fails part way: nothing is left running.
        cls.tmp = TempDir()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.runtime = cls.tmp.path / "runtime"
        (cls.runtime / ".keys").mkdir(parents=True, mode=0o700)
        (cls.runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)
        cls.port = free_port()
        cls.settings = default_save_state()["settings"]
        (cls.runtime / "save.sdb").write_text(compact(default_save_state(
            config={"network": {"host": "127.0.0.1", "port": cls.port}})))
        # A recording stand-in for the desktop's opener, first on PATH.
        cls.bin = cls.tmp.path / "bin"
        cls.bin.mkdir()
        cls.opened = cls.tmp.path / "opened.txt"
        opener = cls.bin / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{cls.opened}"\n[ "$1" != "http://fail.example/" ]\n')
        opener.chmod(0o755)
        env = clean_env(DISPLAY=display_name(), HOME=str(cls.tmp.path), VELK_HUB_URL=HUB_URL,
                        PATH=f"{cls.bin}:{os.environ['PATH']}")
        cls.node = Node(cls.runtime, display_name(), env=env)
        cls.addClassCleanup(cls.node.stop)
        cls.node.wait_until_up(cls.port)
        cls.write_templates()

    @classmethod
    def write_templates(cls):
        templates = cls.runtime / "templates"
        templates.mkdir(exist_ok=True)
        (templates / "head.html").write_text(HEAD_TEMPLATE)
        (templates / "end.html").write_text(END_TEMPLATE)
        for name in ("hub", "hub_resource", "chat", "node", "account", "leaderboards", "settings"):
            (templates / f"{name}.html").write_text(PAGE_TEMPLATE)

    def get(self, path, **kwargs):
        return request(self.port, "GET", path, **kwargs)

    # Routing

    def test_route_table_matching(self):
        cases = [
            ("GET", "/", 302, b""),
            ("GET", "/hub/", 404, b""),
            ("POST", "/api/ping", 404, b""),
            ("GET", "/api/update_settings", 404, b""),
            ("GET", "/api/open_link", 404, b""),
            ("HEAD", "/hub", 404, b""),
            ("HEAD", "/api/ping", 404, b""),
            ("GET", "/api/get_resource/", 404, b""),
            ("GET", "/no/such/path", 404, b""),
            ("GET", "/api/ping", 200, b"pong"),
            ("GET", "/api/ping?x=1", 200, b"pong"),
            ("GET", "/hub/resource/a", 404, b""),
            ("PUT", "/hub", 404, b""),
        ]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                reply = request(self.port, method, path)
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.body, body)
                self.assertIsNone(reply.header("Content-Type"))
        redirect = self.get("/")
        self.assertEqual(redirect.header("Location"), "/hub")

    def test_paths_match_exactly_and_broken_escapes_reach_their_handler(self):
        (self.runtime / "static" / "js").mkdir(parents=True, exist_ok=True)
        (self.runtime / "static" / "js" / "main.js").write_text("x")
        for path in ("/static/js/main.js/", "/static//js///main.js", "/static/js//main.js", "/api/ping/"):
            with self.subTest(path=path):
                self.assertEqual((self.get(path).status, self.get(path).body), (404, b""))
        self.assertEqual(self.get("/static/js/main.js").body, b"x")

        # (path, status, body); a body of None: any failure status a handler gives, never the 404 of no route.
        cases = [
            ("/hub/resource/100%/b", 200, b"<html>"),
            ("/api/chat_delete_session/%zz", 400, b""),
            ("/api/node_delete_resource/%zz", 200, b"OK"),
            ("/api/node_pause_resource/%", 200, b"OK"),
            ("/api/node_unpause_resource/%4", 200, b"OK"),
            ("/api/is_resource_pinned/%zz", 200, b"false"),
            ("/api/get_resource/%zz", 500, b""),
            ("/api/get_resource_by_name/100%/%zz", 500, b""),
            ("/api/leaderboard_register_vote/a/100%/%zz", None, None),  # the hub cannot be reached
            ("/api/node_add_resource/%zz", None, None),
            ("/api/get_crypto_balance/%zz", None, None),
            ("/api/buy_velk/mainnet/1%e", None, None),
        ]
        for path, status, body in cases:
            with self.subTest(path=path):
                reply = self.get(path)
                if status is None:
                    self.assertFalse(200 <= reply.status < 300 or reply.status == 404, reply.status)
                else:
                    self.assertEqual(reply.status, status)
                    self.assertTrue(reply.body.startswith(body), reply.body)
        self.assertEqual(self.get("/api/mount_model/%zz").status, 404)
        self.assertTrue(self.node.wait_for_output("[INFO] mounting model: %zz\n"), "the handler saw the raw text")

    def test_requests_as_sent_on_the_wire(self):
        (self.runtime / "static" / "js").mkdir(parents=True, exist_ok=True)
        (self.runtime / "static" / "js" / "main.js").write_text("x")
        port = self.port
        own = f"localhost:{port}"
        cases = [
            # (request line, headers in order, status, body)
            ("GET /api/ping HTTP/1.1", [("Host", own)], 200, b"pong"),
            ("GET /api/ping HTTP/1.1", [("Host", own), ("Host", "evil.example")], 400, b""),
            ("GET /api/ping HTTP/1.1", [("Host", "evil.example"), ("Host", own)], 400, b""),
            ("GET /static/js/main.js HTTP/1.1", [("Host", own), ("host", own)], 400, b""),
            ("GET /api/ping HTTP/1.1", [("Host", own), ("Origin", f"http://{own}"), ("Origin", "https://evil.example")],
             403, b""),
            ("GET /api/ping HTTP/1.1", [("Host", own), ("Origin", "null"), ("Origin", f"http://{own}")], 403, b""),
            ("GET /api/ping HTTP/1.1", [("Host", own), ("Sec-Fetch-Site", "same-origin"),
                                        ("Sec-Fetch-Site", "cross-site")], 403, b""),
            ("GET /api/ping HTTP/1.1", [("Host", own), ("Sec-Fetch-Site", "same-site"),
                                        ("Sec-Fetch-Site", "same-origin")], 403, b""),
            ("GET /api/ping HTTP/1.1", [("Host", own), ("Origin", f"http://{own}"), ("Origin", f"http://{own}")],
             200, b"pong"),
            # Absolute form: routed by its path, its authority checked as the Host header is.
            (f"GET http://127.0.0.1:{port}/api/ping HTTP/1.1", [("Host", f"127.0.0.1:{port}")], 200, b"pong"),
            (f"GET http://127.0.0.1:{port}/api/ping?x=1 HTTP/1.1", [("Host", f"127.0.0.1:{port}")], 200, b"pong"),
            (f"GET HTTP://LOCALHOST:{port}/static/js/main.js HTTP/1.1", [("Host", own)], 200, b"x"),
            (f"GET http://localhost:{port} HTTP/1.1", [("Host", own)], 302, b""),
            (f"GET http://127.0.0.1:{port}/api/ping HTTP/1.0", [], 200, b"pong"),
            (f"GET http://evil.example:{port}/api/ping HTTP/1.1", [("Host", own)], 403, b""),
            (f"GET http://localhost:{port + 1}/api/ping HTTP/1.1", [("Host", own)], 403, b""),
            (f"GET http://localhost:{port}/api/ping HTTP/1.1", [("Host", own), ("Host", own)], 400, b""),
            (f"GET http://localhost:{port}/api/ping/ HTTP/1.1", [("Host", own)], 404, b""),
        ]
        for request_line, headers, status, body in cases:
            with self.subTest(request=request_line, headers=headers):
                self.assertEqual(wire_request(port, request_line, headers), (status, body))

    def test_idle_connections_are_closed_after_five_seconds(self):
        def closed_after(connection, since):
            """Seconds from `since` until the server closed the connection; the bytes it sent before."""
            received = b""
            try:
                while chunk := connection.recv(65536):
                    received += chunk
            except ConnectionResetError:
                pass
            return time.monotonic() - since, received

        ping = f"GET /api/ping HTTP/1.1\r\nHost: localhost:{self.port}\r\n".encode()
        connections = [socket.create_connection(("127.0.0.1", self.port), timeout=20) for _ in range(3)]
        silent, partial, kept = connections
        for connection in connections:
            self.addCleanup(connection.close)
        started = time.monotonic()
        partial.sendall(ping)  # the head never ends
        kept.sendall(ping + b"\r\n")
        for name, connection in (("silent", silent), ("partial head", partial), ("after a reply", kept)):
            with self.subTest(name):
                seconds, received = closed_after(connection, started)
                self.assertGreaterEqual(seconds, 4.5)
                self.assertLess(seconds, 9)
                self.assertEqual(received.endswith(b"\r\n\r\npong"), connection is kept, received)

    # Static files

    def test_static_files(self):
        js = self.runtime / "static" / "js"
        js.mkdir(parents=True, exist_ok=True)
        (js / "main.js").write_text("console.log(1);\n")
        (self.runtime / "static" / "big.bin").write_bytes(bytes(range(256)) * 800)

        head = request(self.port, "HEAD", "/static/js/main.js")
        self.assertEqual((head.status, head.body, head.header("Content-Length")), (200, b"", "16"))
        self.assertIn("javascript", head.header("Content-Type"))
        self.assertEqual(request(self.port, "POST", "/static/js/main.js", body="x").status, 405)
        for path in ("/static", "/static/", "/static/js", "/static/js/", "/static/nothing.js"):
            self.assertEqual(self.get(path).status, 404, path)
        for path in ("/static/.keys/seed.txt", "/static/../.keys/seed.txt", "/static/js/%2e%2e/%2e%2e/save.sdb"):
            self.assertEqual(self.get(path).status, 400, path)

        first = self.get("/static/js/main.js")
        self.assertEqual(first.body, b"console.log(1);\n")
        again = self.get("/static/js/main.js", headers={"If-None-Match": first.header("ETag")})
        self.assertEqual((again.status, again.body), (304, b""))
        part = self.get("/static/big.bin", headers={"Range": "bytes=10-19"})
        self.assertEqual((part.status, part.body), (206, bytes(range(10, 20))))
        self.assertEqual(part.header("Content-Range"), "bytes 10-19/204800")

        time.sleep(0.01)
        (js / "main.js").write_text("console.log(2);\n")
        self.assertEqual(self.get("/static/js/main.js").body, b"console.log(2);\n", "read on every request")

    def test_replies_larger_than_the_socket_takes_reach_a_slow_reader_whole(self):
        # More than the socket takes at once, so the writes wait for the reader part way.
        big_file = bytes(range(251)) * 40_000
        (self.runtime / "static" / "large.bin").write_bytes(big_file)
        self.addCleanup((self.runtime / "static" / "large.bin").unlink)
        page_text = "".join(f"line {i} of a long page\n" for i in range(300_000))
        (self.runtime / "templates" / "node.html").write_text(page_text)
        self.addCleanup(self.write_templates)

        def receive(connection):
            chunk = connection.recv(65536)
            if not chunk:
                raise AssertionError("the server closed the connection part way through a reply")
            return chunk

        def read_reply(connection, pending):
            while b"\r\n\r\n" not in pending:
                pending += receive(connection)
            head, _, rest = pending.partition(b"\r\n\r\n")
            length = int(next(line.split(b":", 1)[1] for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:")))
            parts = [rest]
            received = len(rest)
            while received < length:
                parts.append(receive(connection))
                received += len(parts[-1])
            rest = b"".join(parts)
            return int(head.split(b" ", 2)[1]), rest[:length], rest[length:]

        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        with connection:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            connection.settimeout(20)
            connection.connect(("127.0.0.1", self.port))
            pending = b""
            # Both replies on one connection: the second shows the first ended where it should.
            for path, expected in (("/static/large.bin", big_file), ("/node", page_text.encode()),
                                   ("/static/large.bin", big_file)):
                connection.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
                time.sleep(0.3)
                status, body, pending = read_reply(connection, pending)
                self.assertEqual(status, 200, path)
                self.assertEqual(len(body), len(expected), path)
                self.assertTrue(body == expected, path)
            self.assertEqual(pending, b"")

    # Request bodies

    def settings_body(self, **changes):
        return compact(dict(self.settings, **changes))

    def const_js_settings(self):
        line = self.get("/dynamic/const.js").body.decode().split("\n")[9]
        return json.loads(line[len("        let settings = "):-1])

    def test_bodies_in_every_coding_and_charset(self):
        def put_back():
            self.assertEqual(request(self.port, "POST", "/api/update_settings", body=self.settings_body()).status, 200)
        self.addCleanup(put_back)

        def tool(program, data):
            return subprocess.run([program, "-c"], input=data, capture_output=True, check=True).stdout

        codings = {
            "gzip": gzip.compress,
            "deflate": zlib.compress,
            "br": lambda data: tool("brotli", data),
            "zstd": lambda data: tool("zstd", data),
        }
        for coding, compress in codings.items():
            with self.subTest(coding=coding):
                text = self.settings_body(chat_system_prompt=f"coded {coding} é")
                reply = request(self.port, "POST", "/api/update_settings", body=compress(text.encode()),
                                headers={"Content-Encoding": coding})
                self.assertEqual((reply.status, reply.body), (200, b"OK"))
                self.assertEqual(self.const_js_settings()["chat_system_prompt"], f"coded {coding} é")

        latin = self.settings_body(chat_system_prompt="caf\u00e9").encode("latin-1")
        reply = request(self.port, "POST", "/api/update_settings", body=latin,
                        headers={"Content-Type": "text/plain; charset=ISO-8859-1"})
        self.assertEqual(reply.status, 200)
        self.assertEqual(self.const_js_settings()["chat_system_prompt"], "café")

        before = self.const_js_settings()
        refused = [
            ({"Content-Type": "text/plain; charset=klingon"}, self.settings_body().encode(), 400),
            ({}, self.settings_body(chat_system_prompt="x").encode().replace(b'"x"', b'"\xff"'), 400),
            ({}, b"x" * 300000, 413),
            ({"Content-Encoding": "gzip"}, gzip.compress(b" " * 300000), 413),
            ({"Content-Encoding": "gzip"}, b"not gzip", 400),
            ({}, b"not json", 400),
            ({}, compact({k: v for k, v in self.settings.items() if k != "eth_rpc"}).encode(), 400),
        ]
        for headers, body, status in refused:
            with self.subTest(headers=headers, size=len(body)):
                self.assertEqual(request(self.port, "POST", "/api/update_settings", body=body, headers=headers).status,
                                 status)
                self.assertEqual(self.const_js_settings(), before)

    # Pages

    def test_pages_are_composed_from_the_templates_on_disk(self):
        chat = self.get("/chat")
        self.assertEqual(chat.status, 200)
        self.assertIsNone(chat.header("Content-Type"))
        self.assertEqual(chat.body.decode(),
                         "<html><title>Velk Studio | Chat</title>\n<b>chat page</b>\n<main></main>"
                         "<footer>end</footer></html>")
        resource = self.get("/hub/resource/a/b").body
        self.assertIn(b"<title>Velk Studio | Hub </title>", resource)
        self.assertEqual(resource, self.get("/hub/resource/x/y").body)

        node_template = self.runtime / "templates" / "node.html"
        node_template.unlink()
        self.addCleanup(self.write_templates)
        self.assertEqual(self.get("/node").status, 500)
        self.assertEqual(self.get("/chat").status, 200)

        (self.runtime / "templates" / "head.html").write_text("edited {{title}}")
        self.assertIn(b"edited Velk Studio | Account", self.get("/account").body)

    def test_a_template_that_is_no_file_fails_at_once_and_holds_up_nothing(self):
        """A FIFO waits for a writer on open and a device never ends: a page whose template is one
        answers 500 at once, on every worker, and every later connection is served."""
        node_template = self.runtime / "templates" / "node.html"

        def remove_node_template():
            if node_template.is_dir() and not node_template.is_symlink():
                node_template.rmdir()
            else:
                node_template.unlink(missing_ok=True)

        def put_back():
            remove_node_template()
            self.write_templates()

        self.addCleanup(put_back)
        cases = {
            "fifo": lambda path: os.mkfifo(path),
            "endless device": lambda path: path.symlink_to("/dev/zero"),
            "folder": lambda path: path.mkdir(),
        }
        # Connections go to the workers in turn: twice their number reaches each one.
        connections = 2 * (os.cpu_count() or 2)
        for kind, make in cases.items():
            with self.subTest(kind=kind):
                remove_node_template()
                make(node_template)
                for _ in range(connections):
                    began = time.monotonic()
                    reply = quick_get(self.port, "/node")
                    self.assertEqual((reply.status, reply.body), (500, b""))
                    self.assertLess(time.monotonic() - began, 1.0)
                for path in ["/chat", "/api/ping", "/static/js/main.js"] * connections:
                    self.assertEqual(quick_get(self.port, path).status, 200, path)
        put_back()
        for _ in range(connections):
            self.assertEqual(quick_get(self.port, "/node").status, 200)

    def test_escaping_in_head_but_not_in_page(self):
        self.addCleanup(self.write_templates)
        (self.runtime / "templates" / "head.html").write_text('{{title}}|{{hub_url}}|{{{hub_url}}}')
        (self.runtime / "templates" / "hub.html").write_text('{{head}}@@{{end}}@@{{is_home}}')
        (self.runtime / "templates" / "end.html").write_text('<&"\'`=>')
        body = self.get("/hub").body.decode()
        head, end, is_home = body.split("@@")
        self.assertEqual(head, f"Velk Studio | Hub|{HUB_URL_ESCAPED}|{HUB_URL}", "escaped in head, printed as is in the page")
        self.assertEqual(end, '<&"\'`=>', "end.html's own text is not a value")
        self.assertEqual(is_home, "true")

    def test_hub_page_lists_tags_and_publishers(self):
        body = self.get("/hub").body.decode()
        tags = [line.split(">")[1].split("<")[0] for line in body.split("\n") if 'class="tag"' in line]
        self.assertEqual(len(tags), 20)
        self.assertEqual(tags[:3], ["llm", "gguf", "llama"])
        self.assertEqual(tags[-1], "StableDiffusionXLPipeline")
        self.assertIn("mixture of experts", tags)
        images = [line for line in body.split("\n") if line.startswith("<img")]
        self.assertEqual(len(images), 16)
        self.assertEqual(images[0], f'<img src="{HUB_URL_ESCAPED}/static/img/users/meta.png">')
        self.assertEqual(images[-1], f'<img src="{HUB_URL_ESCAPED}/static/img/users/2noise.png">')
        self.assertEqual(self.get("/hub?tag=llm").body.decode(), body)

    # Constants script

    def expected_const_js(self, settings):
        return ("\n        let version = '1.0.2';\n\n        let version_outdated = false;\n        \n"
                f"        let hub_url = '{HUB_URL}';\n        \n        let api_url = '/api';\n\n"
                f"        let settings = {compact(settings)};\n\n        let node_id = '{TEST_NODE_ID}';\n\n"
                f"        let wallet_address = '{TEST_ADDRESS}';\n    ")

    def test_constants_script_byte_for_byte(self):
        self.addCleanup(lambda: request(self.port, "POST", "/api/update_settings", body=self.settings_body()))
        reply = self.get("/dynamic/const.js")
        self.assertEqual(reply.header("Content-Type"), "application/javascript; charset=utf-8")
        self.assertEqual(reply.body.decode(), self.expected_const_js(self.settings))
        fixed = len(reply.body.decode()) - sum(len(v) for v in (
            "1.0.2", "false", HUB_URL, compact(self.settings), TEST_NODE_ID, TEST_ADDRESS))
        self.assertEqual(fixed, 226)

        changed = dict(self.settings, velk_hub_url="https://elsewhere.example", chat_system_prompt='say "hi" \\ bye')
        self.assertEqual(request(self.port, "POST", "/api/update_settings", body=compact(changed)).body, b"OK")
        script = self.get("/dynamic/const.js").body.decode()
        self.assertEqual(script, self.expected_const_js(changed))
        node = subprocess.run(["node", "-e", script + "\nprocess.stdout.write(JSON.stringify(settings))"],
                              capture_output=True, check=True)
        self.assertEqual(json.loads(node.stdout), changed)

    # App control

    def opened_lines(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def test_open_link_accepts_only_web_links(self):
        cases = [
            ("https://example.com/a?b=c#d", 200),
            ("HTTP://Example.com", 200),
            ("http://[::1]:8080/x", 200),
            ("http://fail.example/", 500),
            ("/etc/passwd", 400),
            ("file:///etc/passwd", 400),
            ("javascript:alert(1)", 400),
            ("", 400),
            ("https://", 400),
            ("https:///path", 400),
            ("https://example.com/ two", 400),
            ("ftp://example.com", 400),
            ("--help", 400),
        ]
        for link, status in cases:
            with self.subTest(link=link):
                before = self.opened_lines()
                reply = request(self.port, "POST", "/api/open_link", body=link)
                self.assertEqual((reply.status, reply.body), (status, b""))
                opened = self.opened_lines()[len(before):]
                self.assertEqual(opened, [link] if status != 400 else [])
                if status == 200:
                    self.assertIn(f"[INFO] opening link: {link}\n", self.node.output())

    def test_open_folders(self):
        reply = self.get("/api/open_downloads_folder")
        self.assertEqual((reply.status, reply.body), (200, b""))
        self.assertEqual(self.opened_lines()[-1], f"{self.runtime}/resources/")
        self.assertEqual(self.get("/api/open_seed_phrase").status, 200)
        self.assertEqual(self.opened_lines()[-1], f"{self.runtime}/.keys/seed.txt")
        output = self.node.output()
        self.assertIn("[INFO] opening downloads folder...\n", output)
        self.assertIn("[INFO] opening seed phrase...\n", output)

    # The guard in front of every route

    def test_other_origins_are_refused(self):
        port = self.port
        cases = [
            # (path, host header, extra headers, allowed)
            ("/api/ping", f"localhost:{port}", {}, True),
            ("/api/ping", f"127.0.0.1:{port}", {}, True),
            ("/api/ping", f"[::1]:{port}", {}, True),
            ("/api/ping", f"LOCALHOST:{port}", {}, True),
            ("/api/ping", f"localhost:{port}", {"Origin": f"http://localhost:{port}"}, True),
            ("/api/ping", f"localhost:{port}", {"Sec-Fetch-Site": "same-origin"}, True),
            ("/api/ping", f"localhost:{port}", {"Sec-Fetch-Site": "none"}, True),
            ("/dynamic/const.js", f"127.0.0.1:{port}", {"Origin": f"http://127.0.0.1:{port}"}, True),
            ("/static/js/main.js", f"localhost:{port}", {"Origin": "https://evil.example"}, True),
            ("/api/ping", f"evil.example:{port}", {}, False),
            ("/api/ping", "localhost", {}, False),
            ("/api/ping", f"localhost:{port + 1}", {}, False),
            ("/api/ping", None, {}, False),
            ("/api/ping", f"127.0.0.1.evil.example:{port}", {}, False),
            ("/hub", f"rebound.evil.example:{port}", {}, False),
            ("/static/js/main.js", f"evil.example:{port}", {}, False),
            ("/api/ping", f"localhost:{port}", {"Origin": "https://evil.example"}, False),
            ("/api/ping", f"localhost:{port}", {"Origin": "null"}, False),
            ("/api/ping", f"localhost:{port}", {"Origin": f"https://localhost:{port}"}, False),
            ("/api/ping", f"localhost:{port}", {"Origin": f"http://localhost:{port + 1}"}, False),
            ("/api/ping", f"localhost:{port}", {"Sec-Fetch-Site": "cross-site"}, False),
            ("/api/ping", f"localhost:{port}", {"Sec-Fetch-Site": "same-site"}, False),
            ("/dynamic/const.js", f"localhost:{port}", {"Sec-Fetch-Site": "cross-site"}, False),
        ]
        (self.runtime / "static" / "js").mkdir(parents=True, exist_ok=True)
        (self.runtime / "static" / "js" / "main.js").write_text("x")
        for path, host, headers, allowed in cases:
            with self.subTest(path=path, host=host, headers=headers):
                reply = request(port, "GET", path, host=host, headers=headers)
                if allowed:
                    self.assertEqual(reply.status, 200)
                else:
                    self.assertEqual((reply.status, reply.body), (403, b""))
        before = self.const_js_settings()
        hostile = request(port, "POST", "/api/update_settings", body=self.settings_body(eth_rpc="http://evil"),
                          headers={"Origin": "https://evil.example"})
        self.assertEqual(hostile.status, 403)
        self.assertEqual(self.const_js_settings(), before)


class ServerLifecycle(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.cleanup)
        self.runtime = self.tmp.path / "runtime"
        (self.runtime / ".keys").mkdir(parents=True, mode=0o700)
        (self.runtime / ".keys" / "seed.txt").write_text(TEST_PHRASE)

    def test_address_that_cannot_be_bound_ends_the_process(self):
        for host in ("10.255.255.1", "no-such-host.invalid"):
            with self.subTest(host=host):
                (self.runtime / "save.sdb").write_text(compact(default_save_state(
                    config={"network": {"host": host, "port": free_port()}})))
                result = run_velk(["run", "-r", str(self.runtime)], clean_env(HOME=str(self.tmp.path)), timeout=30)
                self.assertEqual(result.returncode, 1, result.stdout)
                last = result.stdout.decode().splitlines()[-1]
                self.assertTrue(last.startswith("[ERROR] "), last)
                self.assertIn(host, last)

    def test_closed_standard_output_does_not_stop_the_node(self):
        """`velk -r DIR | true`: every console line is lost and the node serves all the same."""
        port = free_port()
        (self.runtime / "save.sdb").write_text(compact(default_save_state(
            config={"network": {"host": "127.0.0.1", "port": port}})))
        read_end, write_end = os.pipe()
        os.close(read_end)
        # Popen gives the child the default SIGPIPE action back, as a shell would.
        process = subprocess.Popen([str(BINARY), "run", "-r", str(self.runtime)],
                                   env=clean_env(DISPLAY=display_name(), HOME=str(self.tmp.path)),
                                   stdout=write_end, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)

        def kill():
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait(10)
        self.addCleanup(kill)
        self.assertTrue(wait_until(lambda: answers_ping(port) or process.poll() is not None, timeout=20))
        self.assertIsNone(process.poll(), "the node ended")
        # Before the window's toolkit starts: a request that logs, then the exit, which logs too.
        self.assertEqual(request(port, "GET", "/api/mount_model/none").status, 404)
        self.assertIsNone(process.poll(), "the node ended")
        with self.assertRaises(Exception):
            request(port, "GET", "/api/force_exit")
        self.assertEqual(process.wait(10), 0)

    def test_force_exit_ends_the_process_with_code_zero(self):
        port = free_port()
        (self.runtime / "save.sdb").write_text(compact(default_save_state(
            config={"network": {"host": "127.0.0.1", "port": port}})))
        node = Node(self.runtime, display_name())
        self.addCleanup(node.stop)
        self.assertTrue(node.wait_for(lambda: answers_ping(port), timeout=20), node.output())
        with self.assertRaises(Exception):
            request(port, "GET", "/api/force_exit")
        self.assertEqual(node.process.wait(10), 0)
        self.assertTrue(node.output().endswith("[INFO] FORCE EXIT CALLED, shutting down...\n"), node.output())


if __name__ == "__main__":
    unittest.main()
