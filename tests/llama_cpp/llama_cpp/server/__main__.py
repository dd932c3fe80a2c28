"""Stand-in for `python3 -m llama_cpp.server --model FILE`, for tests only.

The real llama-cpp-python server cannot be installed on the machines these tests run on; this
standard-library server takes its place. Like the real one it listens on 127.0.0.1:8000 unless
--host/--port or the HOST/PORT environment variables say otherwise, and serves
POST /v1/chat/completions, streamed as server-sent events when the request asks for
"stream": true, with CORS for any origin.

Its answer is derived from the request: "echo: " followed by the last user message. The stream is
cut into pieces at byte positions that split "data: " lines (and multi-byte characters), with a
short pause between pieces (VELK_FAKE_LLAMA_DELAY seconds, default 0.02), so a client's line
reassembly is exercised. Events end in "\r\n\r\n" as sse-starlette writes them
(VELK_FAKE_LLAMA_EOL=lf: "\n\n"); VELK_FAKE_LLAMA_DONE=0 leaves out the final "data: [DONE]".

For the tests that start it through the node, it records how it was started, as JSON, in the file
named by VELK_FAKE_LLAMA_RECORD: the exact argument vector (from /proc/self/cmdline), the working
directory, the pid, where standard output goes, the descriptors it inherited and the port it
listens on. The record is written once the port is bound.
"""

import argparse
import json
import os
import sys
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PIECE_SIZES = (7, 13, 3, 29, 11, 5, 17)  # bytes per piece of the stream, cycled


def inherited_descriptors():
    """The open descriptors, read before this server opens any of its own."""
    names = os.listdir("/proc/self/fd")  # its own descriptor for the listing is gone again by now
    result = []
    for name in names:
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue  # the listing's own descriptor
        result.append({"fd": int(name), "target": target})
    return sorted(result, key=lambda entry: entry["fd"])


def start_record(model):
    with open("/proc/self/cmdline", "rb") as cmdline:
        argv = [word.decode("utf-8", "surrogateescape") for word in cmdline.read().split(b"\0")[:-1]]
    return {
        "argv": argv,
        "executable": os.readlink("/proc/self/exe"),
        "cwd": os.getcwd(),
        "pid": os.getpid(),
        "ppid": os.getppid(),
        "model": model,
        "model_exists": os.path.isfile(model),
        "stdout": os.readlink("/proc/self/fd/1"),
        "descriptors": inherited_descriptors(),
    }


def write_record(record):
    path = os.environ.get("VELK_FAKE_LLAMA_RECORD")
    if not path:
        return
    partial = f"{path}.{os.getpid()}.part"
    with open(partial, "w", encoding="utf-8") as out:
        json.dump(record, out)
    os.replace(partial, path)


def answer_for(request):
    """The reply text: "echo: " and the last user message."""
    last_user = ""
    for message in request.get("messages") or []:
        if isinstance(message, dict) and message.get("role") == "user":
            last_user = str(message.get("content", ""))
    return "echo: " + last_user


def content_pieces(text, size=4):
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


def stream_events(model, text, end_of_line="\r\n", done=True):
    created = int(time.time())
    base = {"id": "chatcmpl-standin", "object": "chat.completion.chunk", "created": created, "model": model}
    events = [dict(base, choices=[{"index": 0, "delta": {"role": "assistant"}, "finish_reason": None}])]
    for piece in content_pieces(text):
        events.append(dict(base, choices=[{"index": 0, "delta": {"content": piece}, "finish_reason": None}]))
    events.append(dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}]))
    lines = [f"data: {json.dumps(event, ensure_ascii=False)}{end_of_line * 2}" for event in events]
    if done:
        lines.append(f"data: [DONE]{end_of_line * 2}")
    return "".join(lines).encode("utf-8")


def byte_pieces(data):
    pieces, start, turn = [], 0, 0
    while start < len(data):
        size = PIECE_SIZES[turn % len(PIECE_SIZES)]
        pieces.append(data[start:start + size])
        start += size
        turn += 1
    return pieces


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "llama-cpp-stand-in/0"
    model = ""
    delay = 0.02

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        sys.stderr.write("llama_cpp stand-in: " + (format % args) + "\n")

    def cors_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")

    def send_plain(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.cors_headers()
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_OPTIONS(self):  # noqa: N802 - the base class's naming
        self.send_response(HTTPStatus.OK)
        self.cors_headers()
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        requested = self.headers.get("Access-Control-Request-Headers")
        self.send_header("Access-Control-Allow-Headers", requested or "*")
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):  # noqa: N802
        if self.path.split("?")[0] == "/v1/models":
            self.send_plain(HTTPStatus.OK, json.dumps(
                {"object": "list", "data": [{"id": self.model, "object": "model", "owned_by": "me"}]}))
        else:
            self.send_plain(HTTPStatus.NOT_FOUND, json.dumps({"detail": "Not Found"}))

    def do_POST(self):  # noqa: N802
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if self.path.split("?")[0] != "/v1/chat/completions":
            self.send_plain(HTTPStatus.NOT_FOUND, json.dumps({"detail": "Not Found"}))
            return
        try:
            request = json.loads(raw)
            if not isinstance(request, dict) or not isinstance(request.get("messages"), list):
                raise ValueError("messages must be a list")
        except ValueError as error:
            self.send_plain(HTTPStatus.UNPROCESSABLE_ENTITY, json.dumps({"detail": str(error)}))
            return
        text = answer_for(request)
        if not request.get("stream"):
            self.send_plain(HTTPStatus.OK, json.dumps({
                "id": "chatcmpl-standin", "object": "chat.completion", "created": int(time.time()),
                "model": self.model,
                "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
            }))
            return
        self.send_response(HTTPStatus.OK)
        self.cors_headers()
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        end_of_line = "\n" if os.environ.get("VELK_FAKE_LLAMA_EOL") == "lf" else "\r\n"
        done = os.environ.get("VELK_FAKE_LLAMA_DONE", "1") != "0"
        for piece in byte_pieces(stream_events(self.model, text, end_of_line, done)):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
            time.sleep(self.delay)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m llama_cpp.server")
    parser.add_argument("--model", required=True)
    parser.add_argument("--host", default=os.environ.get("HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(os.environ.get("PORT", "8000")))
    args = parser.parse_args(argv)

    record = start_record(args.model)
    Handler.model = args.model
    Handler.delay = float(os.environ.get("VELK_FAKE_LLAMA_DELAY", "0.02"))
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    record["port"] = server.server_address[1]
    write_record(record)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
