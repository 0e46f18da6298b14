#!/usr/bin/env bash
# The push's pack priced against `git push`: `bash perf/push_pack.sh [scenario...]`, with the
# scenarios `versions`, `fork`, `large-edit`, `after-clone`, `packed-delta` and `big`
# (default: all six).
#
#   versions  a branch holding a 1 MB file in 31 versions (a few lines changed each time),
#             its objects loose as the run's commits leave them, pushed to an empty remote
#   fork      a fresh fork pushed whole to an empty remote: a clone of a generated history of
#             real text (C headers of this machine edited over 1,500 commits), packed as a
#             clone receives it; TOLVO_PERF_FORK_COMMITS sets the number of commits. The
#             history of this very repository is pushed too when the script runs in a git
#             checkout. Last, a run's push: a commit editing 10 files of that fork, pushed to
#             a remote that holds the rest (thin packs on both sides).
#   large-edit  a text file of TOLVO_PERF_LARGE_MB MiB (default 24) with two of its lines
#             edited, loose as the run's commit leaves it, pushed to a remote that holds the
#             version before (a thin pack on both sides: the edit travels, not the file)
#   after-clone  a text file of TOLVO_PERF_HELD_MB MiB (default 17) that the remote holds, in
#             a clone (one pack, as a clone receives it), then: moved to another path
#             (`rename`); a line edited and the clone repacked, which stores the new version
#             whole and the remote's as a delta of it (`repacked-edit`); a line edited, then
#             `git gc` (`gc-edit`). Each pushed to a remote that holds the clone's start
#   packed-delta  a text file of TOLVO_PERF_DELTA_MB MiB (default 40, past the delta search's
#             bound) on main, stored in the pack as a delta of a longer version on another
#             branch, main pushed alone to an empty remote: the version goes whole, rebuilt
#             from the stored delta
#   big       one file of TOLVO_PERF_BIG_MB MiB (default 2048) of random bytes, once loose
#             (as the run's own commit leaves it) and once packed (as `git add` stores a file
#             past core.bigFileThreshold), pushed to an empty remote
#
# Sizes are the bytes each side sends (recorded by the tests' stand-in ssh, which hands them to
# the real git-receive-pack); CPU is user + system time of the push and every child it waited
# for (HTTP to a loopback `git http-backend` for versions and fork, git:// to `git daemon` for
# big), the median of TOLVO_PERF_PAIRS pairs (default 3); peak memory is the largest resident
# size of those processes. Each push ends with `git fsck` of the remote.
set -euo pipefail
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(versions fork large-edit after-clone packed-delta big)
pairs=${TOLVO_PERF_PAIRS:-3}
big_mb=${TOLVO_PERF_BIG_MB:-2048}
large_mb=${TOLVO_PERF_LARGE_MB:-24}
held_mb=${TOLVO_PERF_HELD_MB:-17}
delta_mb=${TOLVO_PERF_DELTA_MB:-40}
fork_commits=${TOLVO_PERF_FORK_COMMITS:-1500}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_PERF=ON >/dev/null
cmake --build "$build" -j3 --target perf_steps perf_cpu >/dev/null
steps=$build/perf/perf_steps

work=$(mktemp -d /tmp/tolvo-push-perf.XXXXXX)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work TOLVO_HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$work/gitconfig
export GIT_AUTHOR_NAME=perf GIT_AUTHOR_EMAIL=perf@example.com
export GIT_COMMITTER_NAME=perf GIT_COMMITTER_EMAIL=perf@example.com
unset SPDLOG_LEVEL GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE TOLVO_GIT_TOKEN GH_TOKEN
git config --file "$GIT_CONFIG_GLOBAL" init.defaultBranch main
git config --file "$GIT_CONFIG_GLOBAL" http.receivepack true
git config --file "$GIT_CONFIG_GLOBAL" daemon.receivepack true
mkdir -p "$work/served" "$TOLVO_HOME"

# A loopback http-backend and a git daemon for the timed pushes.
python3 "$here/tests/fakes/git_http_server.py" "$work/served" >"$work/http.out" &
servers+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/http.out" 2>/dev/null && break; sleep 0.1; done
http_port=$(awk '/^port /{print $2; exit}' "$work/http.out")
daemon_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
git daemon --listen=127.0.0.1 --port="$daemon_port" --export-all --reuseaddr --enable=receive-pack \
  --base-path="$work/served" "$work/served" >/dev/null 2>&1 &
servers+=($!)
for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$daemon_port") 2>/dev/null && break; sleep 0.1; done

# `fresh NAME`: a bare repository NAME under the served folder, empty or, when $seed names a
# repository, a copy of it; prints its path.
seed=
fresh() {
  rm -rf "$work/served/$1.git"
  if [ -n "$seed" ]; then
    git clone -q --bare --no-local "$seed" "$work/served/$1.git"
  else
    git init -q --bare "$work/served/$1.git"
  fi
  echo "$work/served/$1.git"
}

# `verify REMOTE TIP`: the remote holds TIP on main and its objects pass fsck.
verify() {
  [ "$(git -C "$1" rev-parse refs/heads/main)" = "$2" ] || {
    echo "perf: the push did not land in $1" >&2
    exit 1
  }
  git -C "$1" fsck --strict --no-dangling >/dev/null 2>&1 || {
    echo "perf: git fsck fails in $1" >&2
    exit 1
  }
}

# `seen DIR`: the run's push is leased on where the checkout last saw the remote's main, so
# before each push DIR is told what the fresh remote holds: $seed's main, or nothing.
seen() {
  if [ -n "$seed" ]; then
    git -C "$1" update-ref refs/tolvo/upstream/main "$(git -C "$seed" rev-parse main)"
  else
    git -C "$1" update-ref -d refs/tolvo/upstream/main 2>/dev/null || true
  fi
}

# `wire_sizes DIR`: the bytes tolvo and git push send from checkout DIR's main to an empty
# remote, through the stand-in ssh; prints "tolvo_bytes git_bytes".
wire_sizes() {
  local dir=$1 tip out=()
  tip=$(git -C "$dir" rev-parse main)
  for side in tolvo git; do
    local remote log=$work/wire-$side
    remote=$(fresh "wire-$side")
    rm -f "$log"
    if [ $side = tolvo ]; then
      seen "$dir"
      PATH=$here/tests/fakes:$PATH TOLVO_FAKE_SSH_STDIN=$log "$steps" push "$dir" "example.invalid:$remote" main >/dev/null
    else
      PATH=$here/tests/fakes:$PATH TOLVO_FAKE_SSH_STDIN=$log git -C "$dir" push -q "example.invalid:$remote" main
    fi
    verify "$remote" "$tip"
    out+=("$(stat -c %s "$log")")
  done
  echo "${out[@]}"
}

# `timed DIR URL_BASE NAME`: pairs of pushes of DIR's main to a fresh remote NAME-<side>,
# tolvo then git; appends "cpu_seconds peak_kb" lines to $work/NAME-<side>.times.
timed() {
  local dir=$1 base=$2 name=$3 tip remote
  tip=$(git -C "$dir" rev-parse main)
  rm -f "$work/$name"-*.times
  for i in $(seq 0 "$pairs"); do
    remote=$(fresh "$name-t")
    seen "$dir"
    "$build/perf/perf_cpu" 1 "$steps" push "$dir" "$base/$name-t.git" main | awk '{print $1, $2}' >>"$work/$name-tolvo.times"
    verify "$remote" "$tip"
    remote=$(fresh "$name-g")
    "$build/perf/perf_cpu" 1 git -C "$dir" push -q "$base/$name-g.git" main | awk '{print $1, $2}' >>"$work/$name-git.times"
    verify "$remote" "$tip"
    if [ "$i" = 0 ]; then rm -f "$work/$name"-*.times; fi # the first pair warms the cache
  done
}

# `report LABEL NAME SIZES [TARGET]`: sizes, their ratio (TARGET: the ratio aimed at, 1.2 by
# default), and the medians of CPU and peak memory.
report() {
  python3 - "$1" "$3" "$work/$2-tolvo.times" "$work/$2-git.times" "${4:-1.2}" <<'PY'
import statistics, sys
name, sizes, a, b, target = sys.argv[1:6]
ours, theirs = map(int, sizes.split()) if sizes else (0, 0)
ra = [tuple(map(float, l.split())) for l in open(a)]
rb = [tuple(map(float, l.split())) for l in open(b)]
ca, cb = statistics.median(x[0] for x in ra), statistics.median(y[0] for y in rb)
ma, mb = max(x[1] for x in ra) / 1024, max(y[1] for y in rb) / 1024
if theirs:
    print(f"  {name:<14} sent tolvo {ours:12,d} B  git {theirs:12,d} B  ratio {ours / theirs:5.2f} (target <= {target})")
    name = ""
print(f"  {name:<14} cpu  tolvo {ca:9.3f} s   git {cb:9.3f} s   ratio {ca / cb:5.2f}   "
      f"peak tolvo {ma:7.1f} MB  git {mb:7.1f} MB")
PY
}

# `versions DIR`: DIR's main holds a 1 MB text file in 31 versions, loose objects.
make_versions() {
  git init -q "$1"
  mkdir -p "$1.v"
  python3 - "$1.v" <<'PY'
import random, sys
rnd = random.Random(11)
words = "the of and a to in is it that for on with as was at by this be from or have an are not".split()
lines = [" ".join(rnd.choice(words) for _ in range(rnd.randint(4, 12))) + f" {rnd.randrange(10**6)}" for _ in range(28500)]
for v in range(31):
    with open(f"{sys.argv[1]}/{v}", "w") as f:
        f.write("\n".join(lines) + "\n")
    for _ in range(5):
        lines[rnd.randrange(len(lines))] = f"changed in version {v}: {rnd.randrange(10**9)}"
    lines.insert(rnd.randrange(len(lines)), f"added in version {v}")
PY
  for v in $(seq 0 30); do
    cp "$1.v/$v" "$1/big.txt"
    git -C "$1" add big.txt
    git -C "$1" commit -q -m "version $v"
  done
  echo "  (versions: $(du -k "$1/big.txt" | cut -f1) KB file, $(git -C "$1" count-objects -v | awk '/^count/{print $2}') loose objects)"
}

# `make_history DIR N`: a history of N commits over real text (this machine's C headers): the
# first commit brings a third of them, every later one edits a few files and now and then adds
# one, as a project grows.
make_history() {
  git init -q --bare "$1"
  python3 - "$2" <<'PY' | git -C "$1" fast-import --quiet
import os, random, sys
n = int(sys.argv[1])
rnd = random.Random(5)
pool = []
for root, _, files in os.walk("/usr/include"):
    for f in sorted(files):
        p = os.path.join(root, f)
        if f.endswith((".h", ".hpp")) and os.path.isfile(p) and 200 < os.path.getsize(p) < 200_000:
            pool.append(p)
pool.sort()
rnd.shuffle(pool)
pool = pool[:6000]
tree = {}
out = sys.stdout.buffer
def blob(data):
    out.write(b"data %d\n" % len(data) + data + b"\n")
def add(path):
    with open(path, "rb") as f:
        tree[path[1:]] = f.read().split(b"\n")
for p in pool[: len(pool) // 3]:
    add(p)
rest = pool[len(pool) // 3 :]
for c in range(n):
    changed = []
    if c == 0:
        changed = list(tree)
    else:
        for _ in range(rnd.randint(1, 5)):
            name = rnd.choice(list(tree))
            lines = tree[name]
            for _ in range(rnd.randint(1, 6)):
                i = rnd.randrange(len(lines) + 1)
                if rnd.random() < 0.5 and i < len(lines):
                    lines[i] = b"/* edited in commit %d */ " % c + lines[i]
                else:
                    lines.insert(i, b"#define TOLVO_PERF_%d_%d %d" % (c, i, rnd.randrange(10**6)))
            changed.append(name)
        if rest and rnd.random() < 0.3:
            p = rest.pop()
            add(p)
            changed.append(p[1:])
    out.write(b"commit refs/heads/main\ncommitter perf <perf@example.com> %d +0000\n" % (1700000000 + c * 60))
    msg = b"commit %d\n" % c
    out.write(b"data %d\n%s" % (len(msg), msg))
    for name in changed:
        out.write(b"M 100644 inline %s\n" % name.encode())
        blob(b"\n".join(tree[name]))
    out.write(b"\n")
PY
}

# `text_file PATH MIB SEED`: lines of words and numbers, MIB MiB of them.
text_file() {
  python3 - "$1" "$2" "$3" <<'PY'
import random, sys
rnd = random.Random(int(sys.argv[3]))
words = "the of and a to in is it that for on with as was at by this be from or have an are not".split()
size, out = int(sys.argv[2]) << 20, []
total = 0
while total < size:
    line = " ".join(rnd.choice(words) for _ in range(rnd.randint(4, 12))) + f" {rnd.randrange(10**6)}\n"
    out.append(line)
    total += len(line)
open(sys.argv[1], "w").write("".join(out))
PY
}

# `edit_line FILE`: a line half way through FILE edited.
edit_line() {
  local lines
  lines=$(wc -l <"$1")
  sed -i "$((lines / 2))s/^/edited: /" "$1"
}

# `stored_as DIR BLOB`: how DIR's packs store BLOB ("whole" or "delta").
stored_as() {
  local idx
  for idx in "$1"/.git/objects/pack/*.idx; do
    git verify-pack -v "$idx" | awk -v id="$2" '$1 == id { print (NF > 5 ? "delta" : "whole"); exit }'
  done
}

echo "cores: $(nproc); pairs: $pairs"
for scenario in "${scenarios[@]}"; do
  case $scenario in
  versions)
    make_versions "$work/versions"
    sizes=$(wire_sizes "$work/versions")
    timed "$work/versions" "http://127.0.0.1:$http_port" versions
    report versions versions "$sizes"
    ;;
  fork)
    make_history "$work/origin.git" "$fork_commits"
    # A fork is a clone: one pack, as the server's pack-objects made it.
    git clone -q --no-local "$work/origin.git" "$work/fork"
    echo "  (fork: $(git -C "$work/fork" count-objects -v | awk '/^in-pack/{print $2}') objects," \
      "$(du -sh "$work/fork/.git/objects/pack" | cut -f1) packed)"
    sizes=$(wire_sizes "$work/fork")
    timed "$work/fork" "http://127.0.0.1:$http_port" fork
    report fork fork "$sizes"
    # A run's push: a commit that edits 10 files, to a remote that holds everything else.
    git clone -q --no-local "$work/fork" "$work/run"
    git -C "$work/run" ls-files | awk 'NR % 150 == 0' | head -10 | while read -r f; do
      echo "/* edited by the run */" >>"$work/run/$f"
    done
    git -C "$work/run" commit -q -am "the run's edit"
    seed=$work/fork
    sizes=$(wire_sizes "$work/run")
    timed "$work/run" "http://127.0.0.1:$http_port" run
    seed=
    report "a run's edit" run "$sizes"
    if git -C "$here" rev-parse -q --verify HEAD >/dev/null 2>&1; then
      git clone -q --no-local --branch "$(git -C "$here" rev-parse --abbrev-ref HEAD)" "$here" "$work/self"
      git -C "$work/self" checkout -q -B main
      sizes=$(wire_sizes "$work/self")
      timed "$work/self" "http://127.0.0.1:$http_port" self
      report "this repo" self "$sizes"
    fi
    ;;
  large-edit)
    d=$work/large
    git init -q "$d"
    text_file "$d/big.txt" "$large_mb" 24
    git -C "$d" add big.txt
    git -C "$d" commit -q -m "a large file"
    git clone -q --bare --no-local "$d" "$work/large-before.git"
    # Two lines edited, a third of the way in and near the end.
    lines=$(wc -l <"$d/big.txt")
    sed -i -e "$((lines / 3))s/^/edited: /" -e "$((lines - 10))s/$/ (edited)/" "$d/big.txt"
    git -C "$d" commit -q -am "two lines edited"
    echo "  (large-edit: $(du -k "$d/big.txt" | cut -f1) KB file, $(git -C "$d" count-objects -v | awk '/^count/{print $2}') loose objects)"
    seed=$work/large-before.git
    sizes=$(wire_sizes "$d")
    timed "$d" "http://127.0.0.1:$http_port" large
    seed=
    report "large edit" large "$sizes" 2
    ;;
  after-clone)
    origin=$work/held-origin
    git init -q "$origin"
    mkdir -p "$origin/data"
    text_file "$origin/data/big.txt" "$held_mb" 17
    # A second file keeps data/ in every version (git's own push then finds the moved file
    # where the remote had it).
    text_file "$origin/data/notes.txt" 0 18
    echo "notes" >>"$origin/data/notes.txt"
    git -C "$origin" add data
    git -C "$origin" commit -q -m "a large file"
    git clone -q --bare --no-local "$origin" "$work/held-seed.git"
    for kind in rename repacked-edit gc-edit; do
      d=$work/held-$kind
      git clone -q --no-local "$work/held-seed.git" "$d"
      case $kind in
      rename) git -C "$d" mv data/big.txt moved.txt ;;
      *) edit_line "$d/data/big.txt" ;;
      esac
      git -C "$d" commit -q -am "$kind"
      case $kind in
      repacked-edit) git -C "$d" repack -a -d -q ;;
      gc-edit) git -C "$d" gc -q ;;
      esac
      blob=$(git -C "$d" rev-parse "HEAD:$([ $kind = rename ] && echo moved.txt || echo data/big.txt)")
      echo "  ($kind: $(du -k "$origin/data/big.txt" | cut -f1) KB file, the pushed version stored $(stored_as "$d" "$blob")," \
        "$(git -C "$d" count-objects -v | awk '/^count/{print $2}') loose objects)"
      seed=$work/held-seed.git
      sizes=$(wire_sizes "$d")
      timed "$d" "http://127.0.0.1:$http_port" "held-$kind"
      seed=
      report "$kind" "held-$kind" "$sizes" 2
    done
    ;;
  packed-delta)
    d=$work/packed-delta
    git init -q "$d"
    text_file "$d/big.txt" "$delta_mb" 40
    git -C "$d" add big.txt
    git -C "$d" commit -q -m "a large file"
    # A longer version on a branch of its own: the pack stores main's as a delta of it.
    git -C "$d" checkout -q --orphan other
    text_file "$work/more.txt" 1 41
    cat "$work/more.txt" >>"$d/big.txt"
    git -C "$d" commit -q -am "a longer version"
    git -C "$d" checkout -q main
    git -C "$d" repack -a -d -q
    echo "  (packed-delta: $(du -k "$d/big.txt" | cut -f1) KB file, main's version stored" \
      "$(stored_as "$d" "$(git -C "$d" rev-parse main:big.txt)"))"
    sizes=$(wire_sizes "$d")
    timed "$d" "http://127.0.0.1:$http_port" packed-delta
    report "packed delta" packed-delta "$sizes"
    ;;
  big)
    for store in loose packed; do
      d=$work/big-$store
      git init -q "$d"
      head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"$d/big.bin"
      if [ $store = loose ]; then
        git -C "$d" -c core.bigFileThreshold=64g add big.bin
      else
        git -C "$d" -c core.bigFileThreshold=1m add big.bin
      fi
      git -C "$d" commit -q -m "a large file"
      rm "$d/big.bin"
      echo "  ($store: $(git -C "$d" count-objects -v | awk '/^count|^in-pack/{printf "%s %s ", $1, $2}'))"
      # No stand-in ssh here: tee would double the bytes on disk; the file is the pack's size.
      timed "$d" "git://127.0.0.1:$daemon_port" "big-$store"
      report "big, $store" "big-$store" ""
    done
    ;;
  *)
    echo "perf: unknown scenario $scenario" >&2
    exit 2
    ;;
  esac
done
