#!/usr/bin/env python3
"""A loopback web server in front of `git http-backend`, for tests.

Usage: git_http_server.py ROOT. Serves the repositories under ROOT on 127.0.0.1 at a free
port and prints "port N" on its first line. Every request is logged to the file
TOLVO_FAKE_HTTP_LOG names as "METHOD PATH auth=<Authorization header or ->".
TOLVO_FAKE_HTTP_AUTH="user:password" asks for that Basic login (401 otherwise).
TOLVO_FAKE_HTTP_REDIRECT_HOST=name answers a request whose Host is not `name` with a
redirect to the same path at http://name:<port>.
TOLVO_FAKE_HTTP_STALL=1 accepts requests and never answers.
"""
import base64
import http.server
import os
import subprocess
import sys
import time

ROOT = sys.argv[1]
LOG = os.environ.get("TOLVO_FAKE_HTTP_LOG")
AUTH = os.environ.get("TOLVO_FAKE_HTTP_AUTH")
REDIRECT_HOST = os.environ.get("TOLVO_FAKE_HTTP_REDIRECT_HOST")
STALL = os.environ.get("TOLVO_FAKE_HTTP_STALL")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def serve(self):
        if LOG:
            with open(LOG, "a") as f:
                f.write(f"{self.command} {self.path} auth={self.headers.get('Authorization', '-')}\n")
        if STALL:
            time.sleep(3600)
            return
        host = self.headers.get("Host", "").rsplit(":", 1)[0]
        if REDIRECT_HOST and host != REDIRECT_HOST:
            self.send_response(302)
            self.send_header("Location", f"http://{REDIRECT_HOST}:{self.server.server_port}{self.path}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if AUTH:
            want = "Basic " + base64.b64encode(AUTH.encode()).decode()
            if self.headers.get("Authorization") != want:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="git"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        data = self.body()
        path, _, query = self.path.partition("?")
        env = dict(os.environ)
        env.update(
            GIT_PROJECT_ROOT=ROOT,
            GIT_HTTP_EXPORT_ALL="1",
            PATH_INFO=path,
            QUERY_STRING=query,
            REQUEST_METHOD=self.command,
            CONTENT_TYPE=self.headers.get("Content-Type", ""),
            CONTENT_LENGTH=str(len(data)),
            REMOTE_ADDR="127.0.0.1",
        )
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        out = subprocess.run(["git", "http-backend"], input=data, env=env, capture_output=True).stdout
        sep = out.find(b"\r\n\r\n")
        head, rest = (out[:sep], out[sep + 4:]) if sep >= 0 else out.split(b"\n\n", 1)
        status, headers = 200, []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(rest)))
        self.end_headers()
        self.wfile.write(rest)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"port {server.server_port}", flush=True)
server.serve_forever()
