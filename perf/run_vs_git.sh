#!/usr/bin/env bash
# A run priced against git: `bash perf/run_vs_git.sh [files...]` (default 10000 50000).
#
# For each size it generates a repository of that many files and times, pair after pair
# (tolvo, then git, so a drift of the machine's speed touches both alike):
#   run       `tolvo run` with a stand-in `claude` that edits 10 files, gate `true`,
#             against the git CLI doing the same steps: a shared clone, a checkout of branch
#             `tolvo`, the same edit, `add -A` and a commit, a fetch into the person's checkout
#   checkout  the run's work checkout against `git clone --shared -n` + `git checkout -b`
#   sweep     the run's sweep of a 10-file edit against `git add -A && git commit`
#   push      the run's push of its branch against `git push`, both to a `git http-backend`
#             on 127.0.0.1 that holds everything but the new commits
#   add       `tolvo add --from` the repository's path against `git clone` of it
# Each figure is the median of the pairs; CPU is user + system of the command and every child
# it waited for (the machine's load stretches wall time, not CPU), peak memory the largest of
# those processes. TOLVO_PERF_PAIRS sets the number of pairs (default 5).
set -euo pipefail
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 50000)
pairs=${TOLVO_PERF_PAIRS:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_PERF=ON >/dev/null
cmake --build "$build" -j3 --target tolvo perf_steps perf_cpu >/dev/null
tolvo=$build/tolvo
steps=$build/perf/perf_steps

work=$(mktemp -d /tmp/tolvo-run-perf.XXXXXX)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work TOLVO_HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$work/gitconfig
export GIT_AUTHOR_NAME=perf GIT_AUTHOR_EMAIL=perf@example.com
export GIT_COMMITTER_NAME=perf GIT_COMMITTER_EMAIL=perf@example.com
unset SPDLOG_LEVEL GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
git config --file "$GIT_CONFIG_GLOBAL" init.defaultBranch main
git config --file "$GIT_CONFIG_GLOBAL" http.receivepack true

# The stand-in `claude`: reads its prompt, appends a line to 10 files spread over the tree
# and ends its turn. The git side runs the same script in its checkout.
mkdir -p "$work/bin"
cat >"$work/bin/claude" <<'SH'
#!/bin/sh
cat >/dev/null
for i in 0 1 2 3 4 5 6 7 8 9; do echo edited >>"src/m0$i/p0$i/f$((i * 1001)).txt"; done
printf '{"type":"result","is_error":false,"result":"done","total_cost_usd":0.01}\n'
SH
chmod +x "$work/bin/claude"

# `cpu_of FILE cmd...`: runs the command once; appends "cpu_seconds peak_kb" to FILE.
cpu_of() {
  local out=$1
  shift
  "$build/perf/perf_cpu" 1 "$@" | awk '{print $1, $2}' >>"$out"
}

# `check WHAT cmd...`: stops the benchmark when a step did not do its work (perf_cpu does not
# look at exit statuses).
check() {
  local what=$1
  shift
  "$@" >/dev/null 2>&1 || {
    echo "perf: $what did not happen" >&2
    exit 1
  }
}

# `report NAME TARGET A B`: the medians of two files of "cpu peak" lines, and the median of
# the pairwise CPU ratios ("-" for no target).
report() {
  python3 - "$@" <<'PY'
import statistics, sys
name, target, a, b = sys.argv[1:5]
ra = [tuple(map(float, l.split())) for l in open(a)]
rb = [tuple(map(float, l.split())) for l in open(b)]
ratio = statistics.median(x[0] / y[0] for x, y in zip(ra, rb))
ca, cb = statistics.median(x[0] for x in ra), statistics.median(y[0] for y in rb)
ma, mb = statistics.median(x[1] for x in ra) / 1024, statistics.median(y[1] for y in rb) / 1024
goal = f"(target <= {target})" if target != "-" else ""
print(f"  {name:<9} tolvo {ca:7.4f} s  git {cb:7.4f} s  ratio {ratio:5.2f}x {goal:<16}"
      f"  peak tolvo {ma:6.1f} MB  git {mb:6.1f} MB  (+{ma - mb:.1f})")
PY
}

# `generate DIR N`: a repository of N files in 1,000 folders two levels down (src/mNN/pNN/),
# of varied text, packed as a clone from a server would be.
generate() {
  git init -q "$1"
  python3 - "$2" <<'PY' | git -C "$1" fast-import --quiet
import random, sys
n = int(sys.argv[1])
rnd = random.Random(7)
words = "the of and a to in is it that for on with as was at by this be from or have an are not".split()
out = sys.stdout
out.write("commit refs/heads/main\ncommitter perf <perf@example.com> 1700000000 +0000\ndata 5\nbase\n")
for i in range(n):
    lines = [" ".join(rnd.choice(words) for _ in range(rnd.randint(4, 12))) for _ in range(rnd.randint(3, 40))]
    data = f"// file {i}\n" + "\n".join(lines) + "\n"
    out.write(f"M 100644 inline src/m{i % 100:02d}/p{(i // 100) % 10:02d}/f{i}.txt\ndata {len(data.encode())}\n{data}")
out.write("\n")
PY
  git -C "$1" gc -q
  git -C "$1" checkout -q -f main
}

# A loopback http-backend for the pushes.
mkdir -p "$work/served"
python3 "$here/tests/fakes/git_http_server.py" "$work/served" >"$work/server.out" &
server=$!
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^port /{print $2; exit}' "$work/server.out")

echo "cores: $(nproc); pairs: $pairs"
for files in "${sizes[@]}"; do
  d=$work/n$files
  mkdir -p "$d"
  repo=$d/repo
  generate "$repo" "$files"
  "$tolvo" add "r$files" --path "$repo" >/dev/null
  rm -f "$d"/*.times

  # ---- run ---------------------------------------------------------------------------
  for i in $(seq 0 "$pairs"); do
    git -C "$repo" branch -q -D tolvo 2>/dev/null || true
    rm -rf "$TOLVO_HOME/runs" "$d/gitwork"
    cpu_of "$d/run-tolvo.times" "$tolvo" run "r$files" "edit ten files" --gate true --claude-bin "$work/bin/claude"
    check "the run's commit" test "$(git -C "$repo" diff --name-only main tolvo | wc -l)" = 10
    git -C "$repo" branch -q -D tolvo
    cpu_of "$d/run-git.times" sh -c '
      set -e
      git clone -q --shared --no-checkout "$1" "$2"
      git -C "$2" checkout -q -b tolvo origin/main
      (cd "$2" && "$3" </dev/null >/dev/null)
      git -C "$2" add -A
      git -C "$2" commit -q -m "tolvo: iteration 1 (swept)"
      git -C "$1" fetch -q "$2" tolvo:tolvo' sh "$repo" "$d/gitwork" "$work/bin/claude"
    check "git's fetch" test "$(git -C "$repo" diff --name-only main tolvo | wc -l)" = 10
    if [ "$i" = 0 ]; then rm -f "$d"/run-*.times; fi # the first pair warms the cache
  done

  # ---- checkout ------------------------------------------------------------------------
  for i in $(seq 0 "$pairs"); do
    rm -rf "$d/tw" "$d/gw"
    cpu_of "$d/co-tolvo.times" "$steps" checkout "$repo" "$d/tw" tolvo
    cpu_of "$d/co-git.times" sh -c 'git clone -q --shared -n "$1" "$2" && git -C "$2" checkout -q -b tolvo' \
      sh "$repo" "$d/gw"
    check "the work checkout" git -C "$d/tw" diff --quiet HEAD
    check "the work checkout's files" diff -r -q -x .git "$d/tw" "$d/gw"
    if [ "$i" = 0 ]; then rm -f "$d"/co-*.times; fi
  done

  # ---- sweep (in the checkouts just made: edit, then commit) ------------------------------
  for i in $(seq 0 "$pairs"); do
    (cd "$d/tw" && "$work/bin/claude" </dev/null >/dev/null)
    (cd "$d/gw" && "$work/bin/claude" </dev/null >/dev/null)
    cpu_of "$d/sw-tolvo.times" "$steps" sweep "$d/tw"
    cpu_of "$d/sw-git.times" sh -c 'git -C "$1" add -A && git -C "$1" commit -q -m swept' sh "$d/gw"
    check "the sweep" test -z "$(git -C "$d/tw" status --porcelain)"
    check "the sweep's commit" test "$(git -C "$d/tw" rev-parse HEAD^{tree})" = "$(git -C "$d/gw" rev-parse HEAD^{tree})"
    if [ "$i" = 0 ]; then rm -f "$d"/sw-*.times; fi
  done

  # ---- push: each side sends its new commits to a remote that has the rest --------------
  remote=$work/served/r$files.git
  git clone -q --bare "$repo" "$remote"
  url=http://127.0.0.1:$port/r$files.git
  for i in $(seq 0 "$pairs"); do
    git -C "$remote" update-ref -d refs/heads/tolvo 2>/dev/null || true
    cpu_of "$d/push-tolvo.times" "$steps" push "$d/tw" "$url" tolvo
    check "the push" test "$(git -C "$remote" rev-parse refs/heads/tolvo)" = "$(git -C "$d/tw" rev-parse HEAD)"
    git -C "$remote" update-ref -d refs/heads/tolvo
    cpu_of "$d/push-git.times" git -C "$d/gw" push -q "$url" tolvo
    check "git's push" test "$(git -C "$remote" rev-parse refs/heads/tolvo)" = "$(git -C "$d/gw" rev-parse HEAD)"
    git -C "$remote" update-ref -d refs/heads/tolvo
    if [ "$i" = 0 ]; then rm -f "$d"/push-*.times; fi
  done

  # ---- add --from a local path ---------------------------------------------------------
  for i in $(seq 0 "$pairs"); do
    rm -rf "$d/added" "$d/cloned"
    cpu_of "$d/add-tolvo.times" "$tolvo" add "a$files-$i" --from "$repo" --path "$d/added"
    cpu_of "$d/add-git.times" git clone -q "$repo" "$d/cloned"
    check "the add" diff -r -q -x .git "$d/added" "$d/cloned"
    if [ "$i" = 0 ]; then rm -f "$d"/add-*.times; fi
  done

  echo "$files files:"
  report run 1.1 "$d/run-tolvo.times" "$d/run-git.times"
  report checkout 1.1 "$d/co-tolvo.times" "$d/co-git.times"
  report sweep 1.2 "$d/sw-tolvo.times" "$d/sw-git.times"
  report push 1.0 "$d/push-tolvo.times" "$d/push-git.times"
  report add - "$d/add-tolvo.times" "$d/add-git.times"
  rm -rf "$d"
done
