"""An HTTP server on 127.0.0.1 that answers every request with one fixed status and body.

    python3 fixed_reply_server.py PORT STATUS BODY_FILE

It stands in for a misbehaving JSON-RPC endpoint (HTML error pages, broken JSON, errors
under an HTTP error status), which a real dev chain never produces.
"""
import http.server
import sys

PORT, STATUS, BODY_FILE = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
with open(BODY_FILE, "rb") as f:
    BODY = f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(STATUS)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
