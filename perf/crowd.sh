#!/usr/bin/env bash
# What a command costs on a crowded machine: tolvo's end-of-command sweep for the processes it
# started must cost what tolvo started, not what else runs beside it.
#   tolvo --help              with and without <crowd> other idle processes
#   tolvo task list <repo>    (a generated home) with and without them
#   tolvo --help              against git --version, both with and without them
# CPU time is user + system as the operating system counts it for each finished run (mean of a
# run, in ms), taken in rounds that alternate between the commands so that all see the same
# machine. Needs a Release build with the perf tools (`perf/run.sh` makes one in build/):
#   bash perf/crowd.sh [build dir] [crowd] [tasks]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
crowd=${2:-1000}
tasks=${3:-200}
tolvo=$build/tolvo
cpu=$build/perf/perf_cpu

work=$(mktemp -d /tmp/tolvo-perf-crowd.XXXXXX)
sleepers=()
cleanup() {
  if [ "${#sleepers[@]}" -gt 0 ]; then kill "${sleepers[@]}" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work TOLVO_HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
unset SPDLOG_LEVEL

repo=$work/web
git init -q -b main "$repo"
git -C "$repo" -c user.name=perf -c user.email=perf@example.com commit -q --allow-empty -m init
"$tolvo" add web --path "$repo" >/dev/null
"$build/perf/perf_gen" "$TOLVO_HOME" web "$tasks" 0
"$tolvo" task list web >/dev/null  # warm the cache

# `measure <label>`: mean CPU ms of a run of each command, over 5 rounds of 40 runs.
measure() {
  local help=0 list=0 git=0 a b c
  for _ in 1 2 3 4 5; do
    read -r a _ <<<"$("$cpu" 40 "$tolvo" --help)"
    read -r b _ <<<"$("$cpu" 40 "$tolvo" task list web)"
    read -r c _ <<<"$("$cpu" 40 git --version)"
    help=$(awk -v s="$help" -v x="$a" 'BEGIN {print s + x}')
    list=$(awk -v s="$list" -v x="$b" 'BEGIN {print s + x}')
    git=$(awk -v s="$git" -v x="$c" 'BEGIN {print s + x}')
  done
  awk -v l="$1" -v p="$(ls /proc | grep -c '^[0-9]')" -v h="$help" -v t="$list" -v g="$git" -v n="$tasks" \
    'BEGIN {printf "%-24s %5d processes:  --help %6.2f ms  task list (%d tasks) %6.2f ms  git --version %6.2f ms  --help/git %.2fx\n",
            l, p, h*200, n, t*200, g*200, h/g}'
}

echo "cores: $(nproc)"
measure "alone"
for _ in $(seq "$crowd"); do
  sleep 3600 </dev/null >/dev/null 2>&1 &
  sleepers+=($!)
done
measure "beside $crowd sleepers"
