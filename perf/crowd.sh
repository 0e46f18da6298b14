#!/usr/bin/env bash
# What a command costs on a crowded machine: tolvo's end-of-command sweep for the processes it
# started must cost what tolvo started, not what else runs beside it.
#   tolvo --help              with and without <crowd> other idle processes
#   tolvo task list <repo>    (a generated home) with and without them
#   tolvo --help              against git --version, both with and without them
# CPU time is user + system as the operating system counts it for each finished run (mean of a
# run, in ms), taken in rounds that alternate between the commands so that all see the same
# machine. Needs a Release build with the perf tools (`perf/run.sh` makes one in build/); the
# builds named after the first three arguments (an older one, say) are measured beside it:
#   bash perf/crowd.sh [build dir] [crowd] [tasks] [other build dir...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
crowd=${2:-1000}
tasks=${3:-200}
builds=("$build" "${@:4}")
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

# `measure <label>`: for each build, the mean CPU ms of a run of each command, over 5 rounds of
# 40 runs, the rounds alternating between the builds and the commands.
measure() {
  local procs i b
  procs=$(ls /proc | grep -c '^[0-9]')
  local -a help list git
  for i in "${!builds[@]}"; do help[i]=0; list[i]=0; git[i]=0; done
  for _ in 1 2 3 4 5; do
    for i in "${!builds[@]}"; do
      b=${builds[i]}
      help[i]=$(awk -v s="${help[i]}" -v x="$("$cpu" 40 "$b/tolvo" --help | cut -d' ' -f1)" 'BEGIN {print s + x}')
      list[i]=$(awk -v s="${list[i]}" -v x="$("$cpu" 40 "$b/tolvo" task list web | cut -d' ' -f1)" 'BEGIN {print s + x}')
      git[i]=$(awk -v s="${git[i]}" -v x="$("$cpu" 40 git --version | cut -d' ' -f1)" 'BEGIN {print s + x}')
    done
  done
  for i in "${!builds[@]}"; do
    awk -v l="$1" -v p="$procs" -v b="${builds[i]}" -v h="${help[i]}" -v t="${list[i]}" -v g="${git[i]}" -v n="$tasks" \
      'BEGIN {printf "%-22s %5d processes  %-28s --help %6.2f ms  task list (%d tasks) %6.2f ms  git --version %6.2f ms  --help/git %.2fx\n",
              l, p, b, h*200, n, t*200, g*200, h/g}'
  done
}

echo "cores: $(nproc)"
measure "alone"
for _ in $(seq "$crowd"); do
  sleep 3600 </dev/null >/dev/null 2>&1 &
  sleepers+=($!)
done
measure "beside $crowd sleepers"
