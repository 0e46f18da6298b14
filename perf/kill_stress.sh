#!/usr/bin/env bash
# Kills `tolvo task new`, `task edit`, `config` and `add` with SIGKILL at random moments, three
# commands at a time, then checks what a person would find afterwards:
#   - no empty task file and no task lost (every id a command reported as filed is there,
#     with its title);
#   - every edit that reported success is in the file, unless a later edit of the same field
#     (finished or killed) replaced it;
#   - every registration that reported success is in repos.toml;
#   - no `.git/config.lock` left in any checkout;
#   - every file parses: the task files (`task repair` finds nothing), operator.toml
#     (`tolvo config` lists it), repos.toml, and each checkout's git configuration.
#
# Usage: perf/kill_stress.sh [path/to/tolvo] [rounds]
#        (defaults: build/tolvo, else build-test/tolvo; 100 rounds of 3 commands)
# Not run by CI. Exits 0 when every check holds, 1 otherwise.
set -u

here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-}"
if [[ -z "$bin" ]]; then
    if [[ -x "$here/build/tolvo" ]]; then bin="$here/build/tolvo"; else bin="$here/build-test/tolvo"; fi
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
rounds="${2:-100}"
[[ -x "$bin" ]] || { echo "no tolvo at $bin — build it first" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvo-kill-stress.XXXXXX")"
export HOME="$work" TOLVO_HOME="$work/home"
export GIT_AUTHOR_NAME=stress GIT_AUTHOR_EMAIL=stress@example.invalid
export GIT_COMMITTER_NAME=stress GIT_COMMITTER_EMAIL=stress@example.invalid
export GIT_CONFIG_NOSYSTEM=1 ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
unset SPDLOG_LEVEL EDITOR
mkdir -p "$TOLVO_HOME"
ledger="$work/ledger"   # one line per command: round kind key value outcome
: > "$ledger"

git init -q "$work/repo" && git -C "$work/repo" commit -q --allow-empty -m init
"$bin" add web --path "$work/repo" > /dev/null || { echo "setup: add failed" >&2; exit 2; }
: > "$TOLVO_HOME/operator.toml"
"$bin" task new web "seed task" > /dev/null || { echo "setup: task new failed" >&2; exit 2; }

keys=(gate model remote host)
killed=0
finished=0
filed=0
max_delay_ms=300

# Starts one random command in the background (in this shell, so it can be waited for) and
# appends "pid kind key value out-file" to `launched`.
start_one() {
    local round=$1 slot=$2 out="$work/out.$1.$2"
    local value="v${round}x${slot}"
    case $((RANDOM % 4)) in
        0)
            "$bin" task new web "stress task $value" > "$out" 2>&1 &
            launched+=("$! new - $value $out") ;;
        1)
            # Distinct ids per round, so at most one edit of a task is in flight at once.
            local id
            id=$(printf '%04d' $(( (RANDOM % 3) * 3 + slot + 1 )))
            "$bin" task edit web "$id" --gate "$value" > "$out" 2>&1 &
            launched+=("$! edit $id $value $out") ;;
        2)
            local key=${keys[$slot]}
            "$bin" config web "--$key" "$value" > "$out" 2>&1 &
            launched+=("$! config $key $value $out") ;;
        3)
            "$bin" add "r$value" > "$out" 2>&1 &
            launched+=("$! add r$value - $out") ;;
    esac
}

for ((round = 1; round <= rounds; round++)); do
    launched=()
    for slot in 0 1 2; do start_one "$round" "$slot"; done
    for entry in "${launched[@]}"; do
        read -r pid kind key value out <<< "$entry"
        sleep "0.$(printf '%03d' $((RANDOM % max_delay_ms)))"
        kill -9 "$pid" 2> /dev/null
        { wait "$pid"; } 2> /dev/null
        status=$?
        if ((status == 137)); then
            killed=$((killed + 1))
            echo "$round $kind $key $value killed" >> "$ledger"
            continue
        fi
        finished=$((finished + 1))
        if ((status != 0)); then
            # A refusal is fine (a task id not filed yet); it must say why.
            echo "$round $kind $key $value failed" >> "$ledger"
            [[ -s "$out" ]] || echo "round $round: $kind exited $status without a message"
            continue
        fi
        if [[ $kind == new ]]; then
            key=$(sed -n 's/^filed \([0-9]\{4\}\) — .*/\1/p' "$out")
            filed=$((filed + 1))
        fi
        echo "$round $kind $key $value ok" >> "$ledger"
    done
done

# ---- checks ----------------------------------------------------------------------------
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

tasks="$TOLVO_HOME/tasks/web"
while IFS= read -r f; do fault "empty task file $f"; done < <(find "$tasks" -name '*.md' -size 0)

list="$("$bin" task list web --all 2>&1)" || fault "task list failed: $list"
grep -q '⚠' <<< "$list" && fault "task list warns: $(grep '⚠' <<< "$list")"
repair="$("$bin" task repair web 2>&1)"
[[ "$repair" == "web: every task file parses" ]] || fault "task repair: $repair"

# The final value of a field must come from its last successful write or a later (killed)
# one, which may have landed before the kill.
check_latest() {  # kind key actual
    local kind=$1 key=$2 actual=$3
    local last_ok
    last_ok=$(awk -v k="$kind" -v id="$key" '$2 == k && $3 == id && $5 == "ok" { r = $1 } END { print r + 0 }' "$ledger")
    ((last_ok == 0)) && return 0
    awk -v k="$kind" -v id="$key" -v from="$last_ok" -v got="$actual" \
        '$2 == k && $3 == id && $1 >= from && $5 != "failed" && $4 == got { found = 1 } END { exit !found }' "$ledger" ||
        fault "$kind $key is \`$actual\`, but a later successful write set it otherwise"
}

while read -r _ _ id value outcome; do
    shown="$("$bin" task show web "$id" 2>&1)" || { fault "filed task $id is gone: $shown"; continue; }
    grep -q "^title: stress task $value\$" <<< "$shown" || fault "task $id does not hold its title: $shown"
done < <(awk '$2 == "new" && $5 == "ok"' "$ledger")

for n in 1 2 3 4 5 6 7 8 9; do
    id=$(printf '%04d' "$n")
    shown="$("$bin" task show web "$id" 2> /dev/null)" || continue
    gate=$(sed -n "s/^gate: '\{0,1\}\([^']*\)'\{0,1\}\$/\1/p" <<< "$shown")
    check_latest edit "$id" "$gate"
done

stanza="$("$bin" config web 2>&1)" || fault "operator.toml does not load: $stanza"
"$bin" config > /dev/null 2>&1 || fault "tolvo config cannot list operator.toml"
for key in "${keys[@]}"; do
    value=$(sed -n "s/^  $key *\(.*\)\$/\1/p" <<< "$stanza")
    check_latest config "$key" "$value"
done

registered="$("$bin" list 2>&1)"
grep -q '^web ' <<< "$registered" || fault "repos.toml lost or unreadable: $registered"
while read -r _ _ name _ _; do
    grep -q "^$name " <<< "$registered" || fault "registration $name reported but missing"
done < <(awk '$2 == "add" && $5 == "ok"' "$ledger")

# A repository still being made aside (`.tolvo-init`, dropped by the next `add`) is no one's yet.
while IFS= read -r lock; do fault "stale lock $lock"; done < <(find "$work" -path '*/.git/config.lock' -not -path '*/.tolvo-init/*')
for gitdir in $(find "$work" -maxdepth 3 -type d -name .git -not -path '*/.tolvo-init/*'); do
    git --git-dir="$gitdir" config --list > /dev/null 2>&1 || fault "$gitdir/config does not parse"
done

echo "rounds: $rounds  commands: $((rounds * 3))  killed: $killed  finished: $finished  filed: $filed  faults: $faults"
if ((faults == 0)); then
    rm -rf "$work"
    exit 0
fi
echo "kept for inspection: $work"
exit 1
