#!/usr/bin/env bash
# The endless-reply benchmark: `bash perf/ollama_endless.sh [path/to/tolvo]`.
#
# Runs `tolvo ollama chat` (a Release build in build/ unless another program is named) against
# a server on 127.0.0.1 that streams valid content lines of 64 KiB as fast as they are taken
# and never says `done`. The server stops by itself after 40 s or 2 GiB, whichever comes first.
# Prints the command's wall time, its exit status, its last line of standard error and its
# peak resident memory (GNU time). CI never runs it.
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

python3 - "$work/port" <<'PY' &
import http.server, json, sys, time
piece = (json.dumps({"message": {"role": "assistant", "content": "x" * (64 << 10)}, "done": False}) + "\n").encode()
chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"

class Endless(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))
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

server = http.server.HTTPServer(("127.0.0.1", 0), Endless)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_port))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.handle_request()
PY
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
export TOLVO_OLLAMA_URL=http://127.0.0.1:$(cat "$work/port")

start=$(date +%s.%N)
set +e
/usr/bin/time -v -o "$work/time.txt" timeout 120 "$tolvo" ollama chat m hi >/dev/null 2>"$work/err.txt"
status=$?
set -e
end=$(date +%s.%N)
awk -v a="$start" -v b="$end" 'BEGIN { printf "wall time:      %.1f s\n", b - a }'
echo "exit status:    $status"
echo "last error:     $(tail -n 1 "$work/err.txt")"
echo "peak RSS:       $(awk -F': ' '/Maximum resident set size/ {printf "%.1f MiB", $2 / 1024}' "$work/time.txt")"
