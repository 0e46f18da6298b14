#!/usr/bin/env bash
# The read, merge and record benchmarks: `bash perf/run.sh [tasks] [records] [files]`.
#
# Builds a Release `tolvo` in build/, fills a temporary home through the program's own
# writers (9,999 tasks by default; records.sh makes its 10,000 run records), then times on a
# warm cache:
#   tolvo task list <repo>   (with an operator.toml)  against a reader of the same files
#   tolvo merge <repo> <branch> (a three-file fast-forward in a 50,000-file repository)
#                                                     against git merge --ff-only of the same
# and prints each ratio and each command's peak RSS (GNU time) beside the bytes it read;
# then perf/records.sh measures transcript, log, runs and --help, and perf/run_vs_git.sh a
# whole run and its git steps against the git CLI (see there).
set -euo pipefail
tasks=${1:-9999}
records=${2:-10000}
files=${3:-50000}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_PERF=ON >/dev/null
cmake --build "$build" -j3 --target tolvo perf_gen perf_read perf_cpu >/dev/null
tolvo=$build/tolvo

work=$(mktemp -d /tmp/tolvo-perf.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work TOLVO_HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=perf GIT_AUTHOR_EMAIL=perf@example.com
export GIT_COMMITTER_NAME=perf GIT_COMMITTER_EMAIL=perf@example.com
unset SPDLOG_LEVEL

# ---- a home with tasks and records ------------------------------------------------------
repo=$work/web
git init -q -b main "$repo"
git -C "$repo" commit -q --allow-empty -m init
"$tolvo" add web --path "$repo" >/dev/null
"$tolvo" daemon --init >/dev/null
"$build/perf/perf_gen" "$TOLVO_HOME" web "$tasks" 0
# Some task branches exist (half of them merged), most do not.
base=$(git -C "$repo" rev-parse HEAD)
git -C "$repo" commit -q --allow-empty -m ahead
ahead=$(git -C "$repo" rev-parse HEAD)
git -C "$repo" reset -q --hard "$base"
for i in $(seq 0 2 200); do printf 'create refs/heads/tolvo/%04d %s\n' "$i" "$([ $((i % 4)) = 0 ] && echo "$base" || echo "$ahead")"; done |
  git -C "$repo" update-ref --stdin

# Best of seven wall-clock runs, in seconds.
best() {
  local best_t=
  for _ in 1 2 3 4 5 6 7; do
    local s e
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    best_t=$(echo "$s $e ${best_t:-999}" | awk '{t=$2-$1; print (t<$3)?t:$3}')
  done
  echo "$best_t"
}
peak_kb() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
bytes_of() { du -sb --apparent-size "$@" | awk '{s+=$1} END {print s}'; }

tasks_dir=$TOLVO_HOME/tasks/web
"$tolvo" task list web >/dev/null  # warm the cache
list_t=$(best "$tolvo" task list web)
list_floor=$(best "$build/perf/perf_read" tasks "$tasks_dir")
task_bytes=$(cat "$tasks_dir"/*.md | wc -c)
list_kb=$(peak_kb "$tolvo" task list web)

# ---- a fast-forward in a large repository -------------------------------------------------
big=$work/big
git init -q -b main "$big"
python3 - "$files" <<'PY' | git -C "$big" fast-import --quiet
import sys
n = int(sys.argv[1])
out = sys.stdout
out.write("commit refs/heads/main\ncommitter perf <perf@example.com> 1700000000 +0000\ndata 5\nbase\n")
for i in range(n):
    data = f"file {i}\n"
    out.write(f"M 100644 inline d{i % 100:02d}/s{(i // 100) % 50:02d}/f{i}.txt\ndata {len(data)}\n{data}")
out.write("\ncommit refs/heads/feature\ncommitter perf <perf@example.com> 1700000001 +0000\ndata 6\nthree\nfrom refs/heads/main\n")
for p in ("d00/s00/f0.txt", "d42/s07/new.txt", "d99/s49/f4999.txt"):
    data = f"changed {p}\n"
    out.write(f"M 100644 inline {p}\ndata {len(data)}\n{data}")
out.write("\n")
PY
git -C "$big" checkout -q -f main
"$tolvo" add big --path "$big" >/dev/null
main_tip=$(git -C "$big" rev-parse main)
cp -a "$big" "$work/big-git"
# Best of seven; each run starts from the same tip, and the reset is not timed.
merge_t=999
git_t=999
for _ in 1 2 3 4 5 6 7; do
  git -C "$big" reset -q --hard "$main_tip"
  s=$(date +%s.%N); "$tolvo" merge big feature >/dev/null; e=$(date +%s.%N)
  merge_t=$(echo "$s $e $merge_t" | awk '{t=$2-$1; print (t<$3)?t:$3}')
  git -C "$work/big-git" reset -q --hard "$main_tip"
  s=$(date +%s.%N); git -C "$work/big-git" merge -q --ff-only feature >/dev/null; e=$(date +%s.%N)
  git_t=$(echo "$s $e $git_t" | awk '{t=$2-$1; print (t<$3)?t:$3}')
done
git -C "$big" reset -q --hard "$main_tip"
merge_kb=$(peak_kb "$tolvo" merge big feature)

echo "cores: $(nproc)"
awk -v a="$list_t" -v b="$list_floor" -v n="$tasks" 'BEGIN {printf "task list (%d tasks):   %.3f s  plain read %.3f s  ratio %.1fx (target <= 4)\n", n, a, b, a/b}'
awk -v a="$merge_t" -v b="$git_t" -v n="$files" 'BEGIN {printf "merge (%d files):      %.3f s  git merge --ff-only %.3f s  ratio %.2fx (target <= 1.2)\n", n, a, b, a/b}'
awk -v k="$list_kb" -v b="$task_bytes" 'BEGIN {printf "task list peak RSS %.1f MB; files read %.1f MB (bound: + 30 MB)\n", k/1024, b/1048576}'
awk -v k="$merge_kb" 'BEGIN {printf "merge peak RSS     %.1f MB\n", k/1024}'
bash "$here/perf/records.sh" "$build" "$records"

# ---- a run and its git steps against the git CLI -------------------------------------------
bash "$here/perf/run_vs_git.sh"
