#!/usr/bin/env bash
# The bounded-output benchmark: `bash perf/output.sh [path/to/tolvo]`.
#
# Runs `tolvo run` (a Release build in build/ unless another program is named) with the
# stand-in claude from tests/fakes printing one 100 MB line and then 76,000 assistant events
# (about 74 MB, past the 64 MiB caps of transcript.jsonl and log.txt), and a gate printing
# 100 MB on one line that fails once and then passes. Prints the run's wall time, tolvo's peak
# resident memory (GNU time), the sizes of the transcript and the log, and the run's status and
# cost. CI never runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tolvo=${1:-}
if [ -z "$tolvo" ]; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF >/dev/null
  cmake --build "$here/build" -j3 --target tolvo >/dev/null
  tolvo=$here/build/tolvo
fi

work=$(mktemp -d /tmp/tolvo-output-perf.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work TOLVO_HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=perf GIT_AUTHOR_EMAIL=perf@example.com
export GIT_COMMITTER_NAME=perf GIT_COMMITTER_EMAIL=perf@example.com
export SPDLOG_LEVEL=warn

repo=$work/web
git init -q -b main "$repo"
echo hello >"$repo/README.md"
git -C "$repo" add README.md
git -C "$repo" commit -q -m init
mkdir -p "$TOLVO_HOME"
printf 'root = "%s"\n[repos.web]\npath = "%s"\n' "$work/repos" "$repo" >"$TOLVO_HOME/repos.toml"

python3 - "$work/scenario.json" <<'PY'
import json, sys
say = {"type": "assistant", "message": {"content": [{"type": "text", "text": "日本語" * 100}]}}
def result(text, cost):
    return {"type": "result", "is_error": False, "result": text, "total_cost_usd": cost,
            "modelUsage": {"sonnet": {"inputTokens": 1000, "outputTokens": 10, "costUSD": cost}}}
scenario = {"calls": [
    {"events": [{"big_line": 100_000_000}, {"repeat": say, "times": 76_000}, result("first turn", 0.42)]},
    {"events": [result("second turn", 0.08)]},
]}
json.dump(scenario, open(sys.argv[1], "w"))
PY
gate="if [ -e $work/gate-ran ]; then exit 0; fi; touch $work/gate-ran; head -c 100000000 /dev/zero | tr '\\0' y; echo; exit 1"

start=$(date +%s.%N)
TOLVO_FAKE_CLAUDE=$work/scenario.json /usr/bin/time -f '%M' -o "$work/rss" \
  "$tolvo" run web "make it faster" --gate "$gate" --claude-bin "$here/tests/fakes/claude" >/dev/null
end=$(date +%s.%N)
run=$(ls "$TOLVO_HOME/runs")
dir=$TOLVO_HOME/runs/$run
printf 'wall time          %.1f s\n' "$(echo "$start $end" | awk '{print $2-$1}')"
printf 'peak memory (RSS)  %s KiB\n' "$(tail -1 "$work/rss")"
printf 'transcript.jsonl   %s bytes\n' "$(stat -c %s "$dir/transcript.jsonl")"
printf 'log.txt            %s bytes\n' "$(stat -c %s "$dir/log.txt")"
python3 - "$dir/run.json" <<'PY'
import json, sys
rec = json.load(open(sys.argv[1]))
print("status             %s, cost %.2f USD over %d turns" % (rec["status"], rec["cost_usd"], len(rec["turns"])))
PY
