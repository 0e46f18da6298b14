#!/usr/bin/env bash
# The endless-reply benchmark: `bash perf/ollama_endless.sh [path/to/tolvo]`.
#
# Runs `tolvo ollama chat` (a Release build in build/ unless another program is named) once
# per shape of endless answer, against a server on 127.0.0.1 that streams that shape as fast
# as it is taken and never says `done`:
#   content      valid content lines of 64 KiB each
#   tool-calls   the smallest tool call a line: {"function":{"name":"","arguments":0}}
#   blank-lines  nothing but line ends
#   empty-chunks {"message":{"role":"assistant","content":""}} a line
#   thinking     one byte of thinking a line
#   one-line     one line that never ends
# The server stops each answer by itself after 40 s or 2 GiB, whichever comes first, so a
# client that misses its cap shows as a run of about 40 s. Prints per shape the command's wall
# time, its exit status, its peak resident memory (GNU time) and its last line of standard
# error. CI never runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tolvo=${1:-}
if [ -z "$tolvo" ]; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF >/dev/null
  cmake --build "$here/build" -j3 --target tolvo >/dev/null
  tolvo=$here/build/tolvo
fi

work=$(mktemp -d /tmp/tolvo-endless-perf.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work TOLVO_HOME=$work/home SPDLOG_LEVEL=warn
unset OLLAMA_API_KEY http_proxy https_proxy

# The model named in the request picks the shape.
python3 - "$work/port" <<'PY' &
import http.server, json, os, sys, time

def line(obj):
    return (json.dumps(obj, separators=(",", ":")) + "\n").encode()

UNITS = {
    "content": line({"message": {"role": "assistant", "content": "x" * (64 << 10)}, "done": False}),
    "tool-calls": line({"message": {"role": "assistant", "tool_calls": [{"function": {"name": "", "arguments": 0}}]}}),
    "blank-lines": b"\n",
    "empty-chunks": line({"message": {"role": "assistant", "content": ""}}),
    "thinking": line({"message": {"role": "assistant", "content": "", "thinking": "x"}}),
    "one-line": b"x",
}

class Endless(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))
        unit = UNITS[json.loads(body)["model"]]
        piece = unit * max(1, (1 << 20) // len(unit))
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        start, sent = time.monotonic(), 0
        try:
            while time.monotonic() - start < 40 and sent < (2 << 30):
                self.wfile.write(chunk)
                sent += len(piece)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endless)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_port))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
export TOLVO_OLLAMA_URL=http://127.0.0.1:$(cat "$work/port")

printf '%-14s %9s %6s %10s  %s\n' shape "wall" status "peak RSS" "last line of standard error"
for shape in content tool-calls blank-lines empty-chunks thinking one-line; do
  start=$(date +%s.%N)
  set +e
  /usr/bin/time -v -o "$work/time.txt" timeout 120 "$tolvo" ollama chat "$shape" hi >/dev/null 2>"$work/err.txt"
  status=$?
  set -e
  end=$(date +%s.%N)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f s", b - a }')
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f MiB", $2 / 1024}' "$work/time.txt")
  printf '%-14s %9s %6s %10s  %s\n' "$shape" "$wall" "$status" "$rss" "$(tail -n 1 "$work/err.txt")"
done
