#!/usr/bin/env python3
"""A stand-in Ollama server on 127.0.0.1, for tests.

Usage: ollama_server.py SCENARIO LOG. Listens on a free port of 127.0.0.1 and prints
"port N" on its first line. Every request is appended to LOG as one JSON line:
{"method", "path", "headers" (names in lower case), "body"}.

SCENARIO is a JSON file {"routes": [ROUTE, ...]}; a request gets the first route whose
"method" and "path" match (the path of the URL when a client uses the server as its proxy) and whose "contains" texts (a string or a list, optional) all occur
in the request body; none matches: 404 {"error": "no route"}. A ROUTE answers with "status"
(default 200), "headers" (an object) and one body:
- "json": any JSON value, sent whole with a Content-Length;
- "body": a text, sent whole; "repeat": [text, n] sends the text n times;
- "lines": a streamed answer (chunked), one chunk per item: an object or array is sent as its
  JSON and a line feed, a string as it is, {"hex": "..."} as those bytes, {"repeat": [text,
  n]} as the text n times, {"drip": [text, n, seconds]} as the text n times with a pause of
  that many seconds before each (a server that never finishes), {"gate": PATH} sends nothing
  but waits until PATH exists (at most 20 s; "gate timed out" is logged when it never does).
  "cut": true drops the connection instead of ending the stream properly. A client that hangs
  up midway ends the answer, noting "client hung up after N bytes" (the bytes of the items
  written until then).
A ROUTE may instead hold "answers": [ANSWER, ...], each an object with the members above: the
first request the route takes gets the first answer, the next one the next, the last answer
repeating (a conversation the model goes through round by round).
"""
import http.server
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

SCENARIO = sys.argv[1]
LOG = sys.argv[2]


def load_routes():
    with open(SCENARIO) as f:
        return json.load(f)["routes"]


# How many requests each route (by its JSON text) has taken.
TAKEN = {}
TAKEN_LOCK = threading.Lock()


def next_answer(route):
    answers = route.get("answers")
    if answers is None:
        return route
    key = json.dumps(route, sort_keys=True)
    with TAKEN_LOCK:
        n = TAKEN.get(key, 0)
        TAKEN[key] = n + 1
    return answers[min(n, len(answers) - 1)]


def log(entry):
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_CONNECT(self):
        # A client that takes this server for its https proxy: recorded and refused.
        log({"method": self.command, "path": self.path, "headers": {}, "body": ""})
        self.whole(502, {}, b"")

    def request_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def serve(self):
        body = self.request_body().decode("utf-8", "replace")
        log({
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        })
        route = self.find(body)
        if route is None:
            self.whole(404, {}, json.dumps({"error": "no route"}).encode())
            return
        route = next_answer(route)
        status = route.get("status", 200)
        headers = route.get("headers", {})
        if "lines" in route:
            self.stream(status, headers, route["lines"], route.get("cut", False))
        elif "json" in route:
            self.whole(status, headers, json.dumps(route["json"]).encode())
        elif "repeat" in route:
            text, n = route["repeat"]
            self.whole(status, headers, text.encode() * n)
        else:
            self.whole(status, headers, route.get("body", "").encode())

    def find(self, body):
        # Through a proxy the request line holds the whole URL: match on its path.
        path = urllib.parse.urlsplit(self.path).path if "://" in self.path else self.path
        for route in load_routes():
            if route.get("method", "GET") != self.command or route.get("path") != path:
                continue
            wanted = route.get("contains", [])
            if isinstance(wanted, str):
                wanted = [wanted]
            if all(w in body for w in wanted):
                return route
        return None

    def whole(self, status, headers, data):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            self.wfile.flush()
            self.sent += len(data)

    def stream(self, status, headers, items, cut):
        self.sent = 0
        try:
            self.stream_items(status, headers, items, cut)
        except (BrokenPipeError, ConnectionResetError):
            log({"note": f"client hung up after {self.sent} bytes"})
            self.close_connection = True

    def stream_items(self, status, headers, items, cut):
        # A small send buffer, so what was sent tells what the client took, give or take
        # its own buffers.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 << 10)
        self.send_response(status)
        headers = {"Content-Type": "application/x-ndjson", **headers}
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        for item in items:
            if isinstance(item, str):
                self.chunk(item.encode())
            elif isinstance(item, dict) and "hex" in item:
                self.chunk(bytes.fromhex(item["hex"]))
            elif isinstance(item, dict) and "repeat" in item:
                text, n = item["repeat"]
                unit = text.encode()
                # Whole repetitions, about 64 KiB at a time.
                per_chunk = max(1, (64 << 10) // max(1, len(unit)))
                piece = unit * min(n, per_chunk)
                left = n
                while left > 0:
                    take = min(left, per_chunk)
                    self.chunk(piece[: take * len(unit)])
                    left -= take
            elif isinstance(item, dict) and "drip" in item:
                text, n, pause = item["drip"]
                for _ in range(n):
                    time.sleep(pause)
                    self.chunk(text.encode())
            elif isinstance(item, dict) and "gate" in item:
                for _ in range(400):
                    if os.path.exists(item["gate"]):
                        break
                    time.sleep(0.05)
                else:
                    log({"note": "gate timed out"})
            else:
                self.chunk((json.dumps(item) + "\n").encode())
        if not cut:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"port {server.server_port}", flush=True)
server.serve_forever()
