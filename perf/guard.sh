#!/usr/bin/env bash
# The guard benchmark: `bash perf/guard.sh`.
#
# Builds perf_guard (Release) in build/, writes a run's deny script into a temporary home and
# times python3 answering one event each: commands of about a megabyte in the shapes a model
# sends (a here-document, a quoted commit message, many paths, many commands, many words) and
# JSON nested 100,000 deep; past the guard's bounds (50,000 paths, 20,000 words) a call is
# refused as one it cannot judge. Each figure is the best of five wall-clock runs, interpreter start-up
# included, beside the answer (allowed, or the start of the reason) and the peak memory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_PERF=ON >/dev/null
cmake --build "$build" -j3 --target perf_guard >/dev/null
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

work=$(mktemp -d /tmp/tolvo-guard-perf.XXXXXX)
trap 'rm -rf "$work"' EXIT
user=$work/user
home=$user/.tolvo
checkout=$home/runs/0123456789abcdef/web
mkdir -p "$checkout/src" "$user/.ssh" "$work/src/web"
script=$home/runs/0123456789abcdef/tolvo-deny.py
"$build/perf/perf_guard" "$script" "$home" "$user" "$work/src" "$work/src/web"

"$python" - "$work" "$checkout" <<'PY'
import json, os, sys
work, cwd = sys.argv[1], sys.argv[2]
def event(command):
    return json.dumps({"tool_name": "Bash", "tool_input": {"command": command}, "cwd": cwd})
line = "int main(int argc, char **argv) { return argv[0][0] == '/'; }  // see src/x.c\n"
body = (line * (1000000 // len(line) + 1))[:1000000]
inputs = {
    "heredoc-1MB": event("cat > big.c <<'EOF'\n" + body + "EOF\n"),
    "heredoc-1MB-then-push": event("cat > big.c <<'EOF'\n" + body + "EOF\ngit push origin main\n"),
    "commit-message-1MB": event("git commit -m '" + body.replace("'", "") + "'"),
    "paths-45000": event("echo '" + "".join("src/d%d/f%d.c " % (i % 50, i) for i in range(45000)) + "'"),
    "paths-1MB": event("echo '" + "".join("src/d%d/f%d.c " % (i % 50, i) for i in range(80000))[:1000000] + "'"),
    "words-1MB": event("echo " + "ab " * 333333),
    "commands-1MB": event("true; " * 166666),
    "json-array-100000-deep": '{"tool_name":"Bash","tool_input":{"command":"ls","x":'
                              + "[" * 100000 + "]" * 100000 + "}}",
    "json-object-100000-deep": '{"tool_name":"Bash","tool_input":' + '{"a":' * 100000 + "1" + "}" * 100000 + "}",
}
for name, text in inputs.items():
    with open(os.path.join(work, name + ".json"), "w") as out:
        out.write(text)
PY

printf '%-26s %9s %9s  %s\n' input bytes seconds answer
for input in heredoc-1MB heredoc-1MB-then-push commit-message-1MB paths-45000 paths-1MB words-1MB commands-1MB \
    json-array-100000-deep json-object-100000-deep; do
  file=$work/$input.json
  best=999
  for _ in 1 2 3 4 5; do
    s=$(date +%s.%N); (cd "$checkout" && HOME=$user "$python" "$script" <"$file" >"$work/out"); e=$(date +%s.%N)
    best=$(echo "$s $e $best" | awk '{t=$2-$1; print (t<$3)?t:$3}')
  done
  kb=$(cd "$checkout" && HOME=$user /usr/bin/time -f '%M' "$python" "$script" <"$file" 2>&1 >/dev/null | tail -1)
  answer=$(sed -e 's/.*"permissionDecisionReason": "tolvo run guardrail: //' -e 's/ is blocked\..*//' "$work/out" | cut -c1-60)
  printf '%-26s %9d %9.3f  %s (peak %d MB)\n' "$input" "$(wc -c <"$file")" "$best" "${answer:-allowed}" $((kb / 1024))
done
