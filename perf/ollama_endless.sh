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
# error.
#
# Then `tolvo run` on an Ollama rung whose server ends every answer but makes it as large as a
# reply may be kept: just under the 32 MiB cap, in the smallest tool calls there are
# ({"function":{"name":"x","arguments":{}}}, 81 bytes each to keep; TOLVO_PERF_CALLS of them,
# 400,000 by default). Every call comes back to the model as a tool result, so a turn that kept
# its whole conversation would grow by more than the cap each round. Two servers:
#   near-cap       every answer that large
#   fill           a first answer of TOLVO_PERF_FILL calls (98,000 by default), whose results
#                  bring the conversation just under the cap, so that the next request is as
#                  large as one can be; then every answer as large as the first server's
#   big-content    every answer 31 MiB of content and one such call
# and then `tolvo run` against each shape of endless answer above, which ends the run's turn
# as it ends `ollama chat`.
# Prints per server the run's wall time, exit status, peak resident memory, the chat requests
# the server took, and the run log's line on the end of the turn. TOLVO_PERF_SHAPES names the
# shapes of endless answer to run (all by default; empty for none), TOLVO_PERF_SERVERS the
# servers of the runs (those three and the shapes by default). CI never runs it.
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
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
unset OLLAMA_API_KEY http_proxy https_proxy
calls=${TOLVO_PERF_CALLS:-400000}
fill=${TOLVO_PERF_FILL:-98000}

# The model named in the request picks the shape.
python3 - "$work/port" "$calls" "$fill" "$work/chats" <<'PY' &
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
        model = json.loads(body)["model"]
        if model in ROUNDS:
            self.round(model)
            return
        unit = UNITS[model]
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

    def round(self, model):
        # The answers of a conversation, the last one repeating; each made once.
        with open(sys.argv[4], "a") as f:
            f.write(model + "\n")
        with open(sys.argv[4]) as f:
            n = sum(1 for taken in f if taken.strip() == model)
        answers = ROUNDS[model]
        answer = answers[min(n, len(answers)) - 1]
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        try:
            self.wfile.write(answer)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


def calls_answer(n, per_line=500):
    call = {"function": {"name": "x", "arguments": {}}}
    out = []
    while n > 0:
        k = min(n, per_line)
        out.append(line({"message": {"role": "assistant", "content": "", "tool_calls": [call] * k}, "done": False}))
        n -= k
    out.append(line({"message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop"}))
    return b"".join(out)


def content_answer(mib):
    piece = line({"message": {"role": "assistant", "content": "y" * (64 << 10)}, "done": False})
    call = {"function": {"name": "x", "arguments": {}}}
    done = line({"message": {"role": "assistant", "content": "", "tool_calls": [call]}, "done": True})
    return piece * (mib * 16) + done


NEAR_CAP = calls_answer(int(sys.argv[2]))
ROUNDS = {
    "near-cap": [NEAR_CAP],
    "fill": [calls_answer(int(sys.argv[3])), NEAR_CAP],
    "big-content": [content_answer(31)],
}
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
for shape in ${TOLVO_PERF_SHAPES-content tool-calls blank-lines empty-chunks thinking one-line}; do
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

# ---- runs whose every round is as large as a reply may be --------------------------------
repo=$work/web
git init -q -b main "$repo"
git -C "$repo" -c user.name=perf -c user.email=perf@example.com commit -q --allow-empty -m init
"$tolvo" add web --path "$repo" >/dev/null
echo
printf '%-14s %9s %6s %10s %6s  %s\n' server "wall" status "peak RSS" chats "the run log on the end of the turn"
for server in ${TOLVO_PERF_SERVERS-near-cap fill big-content ${TOLVO_PERF_SHAPES-content tool-calls blank-lines empty-chunks thinking one-line}}; do
  rm -rf "$TOLVO_HOME/runs"
  start=$(date +%s.%N)
  set +e
  /usr/bin/time -v -o "$work/time.txt" timeout 600 "$tolvo" run web "say hello" --model "ollama:$server" \
    --gate true --claude-bin /nonexistent/claude >/dev/null 2>"$work/err.txt"
  status=$?
  set -e
  end=$(date +%s.%N)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f s", b - a }')
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f MiB", $2 / 1024}' "$work/time.txt")
  chats=$(grep -cx "$server" "$work/chats" 2>/dev/null || true)
  said=$(cat "$TOLVO_HOME"/runs/*/log.txt 2>/dev/null | grep -E '\] ollama: |panicked' | tail -n 1 || true)
  printf '%-14s %9s %6s %10s %6s  %s\n' "$server" "$wall" "$status" "$rss" "${chats:-0}" "${said:-$(tail -n 1 "$work/err.txt")}"
done
