#!/usr/bin/env python3
"""A stand-in for the Anthropic Messages API on 127.0.0.1, for tests of the real `claude`.

Usage: messages_server.py SCENARIO LOG. Listens on a free port of 127.0.0.1 and prints
"port N" on its first line. Every request is appended to LOG as one JSON line:
{"n", "method", "path", "headers" (names in lower case), "body" (the request's JSON, or its
text when it is not JSON), "answer" (the index of the answer given, or "side")}.

SCENARIO is a JSON file, read afresh for every request:
  {"answers": [ANSWER, ...], "models": {MODEL: ANSWER, ...}, "side": ANSWER}
A `POST /v1/messages` for a model that "models" names gets that answer, every time (a model
the service does not have). Else each one that offers the model tools (a "tools" list in its
body: a turn of the agent's conversation) takes the next of "answers", the last one repeating
once the list runs out. Every other request (a side request without tools: a title, a quota
probe) gets "side" (default: a short text), and so does one when there are no "answers".
Requests for other paths get 404.

An ANSWER is one of:
  {"status": N, "json": VALUE, "headers": {...}}    a whole JSON answer (an API error)
  {"text": "...", "tools": [{"name": ..., "input": {...}}, ...],
   "usage": {"input_tokens": N, "output_tokens": N, ...}, "stop_reason": "...",
   "model": "..."}
      an assistant message: its text block (when "text" is given) and its tool-use blocks
      (ids "toolu_<request>_<i>"), streamed as server-sent events when the request asked for a
      stream, else sent as one JSON message. "stop_reason" defaults to "tool_use" when there
      are tools and "end_turn" otherwise.
  {"sleep": SECONDS, ...} waits first (then answers as above).
As an http(s) proxy (CONNECT or an absolute URL) it records the request and refuses it, so a
program pointed at it through HTTPS_PROXY reaches no other host.
"""
import http.server
import json
import sys
import threading
import time
import urllib.parse

SCENARIO = sys.argv[1]
LOG = sys.argv[2]

LOCK = threading.Lock()
COUNT = {"requests": 0, "turns": 0}


def load():
    try:
        with open(SCENARIO, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def log(entry):
    with LOCK:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def message_of(answer, n, request):
    blocks = []
    if answer.get("text") is not None:
        blocks.append({"type": "text", "text": answer["text"]})
    for i, tool in enumerate(answer.get("tools", [])):
        blocks.append({"type": "tool_use", "id": "toolu_%d_%d" % (n, i), "name": tool["name"],
                       "input": tool.get("input", {})})
    usage = {"input_tokens": 10, "output_tokens": 5, "cache_creation_input_tokens": 0,
             "cache_read_input_tokens": 0}
    usage.update(answer.get("usage", {}))
    stop = answer.get("stop_reason") or ("tool_use" if answer.get("tools") else "end_turn")
    return {"id": "msg_%d" % n, "type": "message", "role": "assistant",
            "model": answer.get("model") or request.get("model", "claude-test"), "content": blocks,
            "stop_reason": stop, "stop_sequence": None, "usage": usage}


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


def stream_of(message):
    usage = message["usage"]
    start = dict(message, content=[], stop_reason=None,
                 usage=dict(usage, output_tokens=1))
    out = [sse("message_start", {"type": "message_start", "message": start})]
    for i, block in enumerate(message["content"]):
        if block["type"] == "text":
            out.append(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                   "content_block": {"type": "text", "text": ""}}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                   "delta": {"type": "text_delta", "text": block["text"]}}))
        else:
            out.append(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                   "content_block": dict(block, input={})}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                   "delta": {"type": "input_json_delta",
                                                             "partial_json": json.dumps(block["input"])}}))
        out.append(sse("content_block_stop", {"type": "content_block_stop", "index": i}))
    out.append(sse("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": message["stop_reason"], "stop_sequence": None},
                                     "usage": {"output_tokens": usage["output_tokens"]}}))
    out.append(sse("message_stop", {"type": "message_stop"}))
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_HEAD(self):
        self.serve()

    def do_CONNECT(self):
        log({"method": self.command, "path": self.path, "headers": {}, "body": "", "answer": "refused"})
        self.whole(502, {}, b"")

    def serve(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        raw = self.rfile.read(length) if length else b""
        text = raw.decode("utf-8", "replace")
        try:
            body = json.loads(text) if text else None
        except ValueError:
            body = text
        with LOCK:
            COUNT["requests"] += 1
            n = COUNT["requests"]
        entry = {"n": n, "method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        if "://" in self.path:
            entry["answer"] = "refused"
            log(entry)
            self.whole(502, {}, b"")
            return
        path = urllib.parse.urlsplit(self.path).path
        if self.command != "POST" or path != "/v1/messages":
            entry["answer"] = "none"
            log(entry)
            self.whole(404, {"Content-Type": "application/json"},
                       json.dumps({"type": "error", "error": {"type": "not_found_error",
                                                             "message": "no such path"}}).encode())
            return
        scenario = load()
        request = body if isinstance(body, dict) else {}
        answers = scenario.get("answers") or []
        by_model = scenario.get("models") or {}
        if request.get("model") in by_model:
            entry["answer"] = "model"
            answer = by_model[request["model"]]
        elif request.get("tools") and answers:
            with LOCK:
                turn = COUNT["turns"]
                COUNT["turns"] += 1
            entry["answer"] = turn
            answer = answers[min(turn, len(answers) - 1)]
        else:
            entry["answer"] = "side"
            answer = scenario.get("side", {"text": "ok"})
        log(entry)
        if answer.get("sleep"):
            time.sleep(float(answer["sleep"]))
        if "json" in answer or "status" in answer:
            headers = {"Content-Type": "application/json", **answer.get("headers", {})}
            self.whole(answer.get("status", 200), headers, json.dumps(answer.get("json", {})).encode())
            return
        message = message_of(answer, n, request)
        if request.get("stream"):
            self.events(stream_of(message))
        else:
            self.whole(200, {"Content-Type": "application/json"}, json.dumps(message).encode())

    def whole(self, status, headers, data):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def events(self, chunks):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        for data in chunks:
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port %d" % server.server_port, flush=True)
server.serve_forever()
