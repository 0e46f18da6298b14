#!/usr/bin/env bash
# A large file carried between repositories on this machine, priced in peak memory:
# `bash perf/publish_big.sh [scenario...]`, with the scenarios `run`, `remote`, `delta` and
# `history` (default: all four). TOLVO_PERF_BIG_MB sets the file's size in MiB (default 512).
#
#   run     `tolvo run` whose stand-in claude leaves a file of random bytes; the sweep
#           commits it and the run publishes it into the registered checkout
#   remote  the same run with `--push-remote` to a bare repository on a local path, which the
#           run publishes into (every object of the branch copied)
#   delta   the copy of a branch between two repositories (`perf_steps copy`, as a fetch from
#           a local path copies), where the source's pack holds the file's newest version as a
#           delta on the version the destination already has; `git fetch` does the same for
#           comparison. Then the same with a version of 5 MiB on a base of 128 MiB: small
#           enough to be read whole, were it not for its base
#   history the same copy of this repository's own history (a bare clone, packed as a clone
#           is) into an empty repository: many small objects, most of them deltas
#
# Each line gives the wall time, the CPU (user + system of the command and every child it
# waited for) and the peak resident size of the largest of those processes; every copy ends
# with `git fsck --full --strict` of the repository it reached. The target is a peak under
# 100 MB whatever the file's size.
set -euo pipefail
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(run remote delta history)
big_mb=${TOLVO_PERF_BIG_MB:-512}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF -DTOLVO_PERF=ON >/dev/null
cmake --build "$build" -j3 --target tolvo perf_steps perf_cpu >/dev/null
tolvo=$build/tolvo
steps=$build/perf/perf_steps

work=$(mktemp -d /tmp/tolvo-publish-perf.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work TOLVO_HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$work/gitconfig
export GIT_AUTHOR_NAME=perf GIT_AUTHOR_EMAIL=perf@example.com
export GIT_COMMITTER_NAME=perf GIT_COMMITTER_EMAIL=perf@example.com
unset SPDLOG_LEVEL GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE TOLVO_GIT_TOKEN GH_TOKEN
git config --file "$GIT_CONFIG_GLOBAL" init.defaultBranch main
mkdir -p "$TOLVO_HOME" "$work/bin"

# The stand-in claude: reads its prompt, leaves big.bin and ends its turn.
cat >"$work/bin/claude" <<SH
#!/bin/sh
cat >/dev/null
head -c $((big_mb * 1024 * 1024)) /dev/urandom >big.bin
printf '{"type":"result","is_error":false,"result":"done","total_cost_usd":0.01}\n'
SH
chmod +x "$work/bin/claude"

# `measure LABEL cmd...`: runs the command once and prints its figures.
measure() {
  local label=$1
  shift
  "$build/perf/perf_cpu" 1 "$@" | awk -v l="$label" '{printf "  %-28s wall %7.2f s  cpu %7.2f s  peak %7.1f MB\n", l, $3, $1, $2 / 1024}'
}

# `sound REPO`: git fsck --full --strict of REPO passes silently, else the benchmark stops.
sound() {
  local out
  if ! out=$(git -C "$1" fsck --full --strict 2>&1) || [ -n "$out" ]; then
    echo "perf: git fsck of $1 fails: $out" >&2
    exit 1
  fi
}

# `expect A B WHAT`: stops the benchmark unless A equals B.
expect() {
  [ "$1" = "$2" ] || {
    echo "perf: $3 ($1, expected $2)" >&2
    exit 1
  }
}

# `registered NAME`: a new repository NAME with one commit, registered with tolvo.
registered() {
  local repo=$work/$1
  git init -q "$repo"
  echo hello >"$repo/README.md"
  git -C "$repo" add README.md
  git -C "$repo" commit -q -m start
  "$tolvo" add "$1" --path "$repo" >/dev/null
}

# `delta_case LABEL BASE_BYTES BYTES`: a source whose pack holds a file of BYTES as a delta on
# a version of BASE_BYTES (BYTES its first part), copied into repositories holding that
# version already, by tolvo (`perf_steps copy`) and by `git fetch`.
delta_case() {
  local label=$1 base_bytes=$2 bytes=$3 src=$work/delta-src first blob pack depth dst
  git init -q "$src"
  head -c "$base_bytes" /dev/urandom >"$src/big.bin"
  git -C "$src" -c core.bigFileThreshold=64g add big.bin
  git -C "$src" commit -q -m "the file"
  first=$(git -C "$src" rev-parse HEAD)
  truncate -s "$bytes" "$src/big.bin"
  git -C "$src" -c core.bigFileThreshold=64g commit -q -am "cut short"
  rm "$src/big.bin"
  git -C "$src" branch copied
  git -C "$src" -c core.bigFileThreshold=64g -c pack.windowMemory=0 repack -q -a -d -f --window=10 --depth=10
  blob=$(git -C "$src" rev-parse HEAD:big.bin)
  pack=$(ls "$src"/.git/objects/pack/*.idx)
  depth=$(git verify-pack -v "$pack" | awk -v b="$blob" '$1 == b {print NF == 7 ? $6 : 0}')
  expect "$depth" 1 "the newer version is not a delta"
  for side in tolvo git; do
    dst=$work/delta-$side
    git init -q --bare "$dst"
    git -C "$dst" fetch -q "$src" "$first:refs/heads/main"
  done
  measure "$label: tolvo copy" "$steps" copy "$src" "$work/delta-tolvo" copied
  measure "$label: git fetch" git -C "$work/delta-git" fetch -q "$src" copied:refs/heads/copied
  for side in tolvo git; do
    dst=$work/delta-$side
    git -C "$dst" update-ref refs/heads/main "$(git -C "$src" rev-parse main)"
    git -C "$dst" update-ref -d refs/heads/copied
    expect "$(git -C "$dst" cat-file -s "$blob")" "$bytes" "the copied file's size"
    sound "$dst"
  done
  rm -rf "$src" "$work"/delta-*
}

echo "cores: $(nproc); file: $big_mb MiB"
for scenario in "${scenarios[@]}"; do
  case $scenario in
  run | remote)
    registered "$scenario"
    repo=$work/$scenario
    args=(run "$scenario" "leave a large file" --gate "test -f big.bin" --claude-bin "$work/bin/claude")
    if [ "$scenario" = remote ]; then
      git init -q --bare "$work/remote.git"
      git -C "$repo" remote add origin "$work/remote.git"
      args+=(--push-remote)
    fi
    rm -rf "$TOLVO_HOME/runs"
    measure "$scenario: tolvo run" "$tolvo" "${args[@]}"
    run_dir=$(ls -d "$TOLVO_HOME"/runs/*)
    tip=$(git -C "$run_dir/$scenario" rev-parse HEAD)
    expect "$(git -C "$repo" rev-parse -q --verify refs/heads/tolvo)" "$tip" "the run did not publish into $repo"
    expect "$(git -C "$repo" cat-file -s tolvo:big.bin)" "$((big_mb * 1024 * 1024))" "the published file's size"
    sound "$repo"
    if [ "$scenario" = remote ]; then
      expect "$(git -C "$work/remote.git" rev-parse -q --verify refs/heads/tolvo)" "$tip" "the run did not push"
      git -C "$work/remote.git" symbolic-ref HEAD refs/heads/tolvo
      sound "$work/remote.git"
    fi
    rm -rf "$TOLVO_HOME/runs" "$repo" "$work/remote.git"
    ;;
  history)
    # Many small objects from a packed source: what a fetch from a local path or `tolvo add
    # --from` copies. The source is a bare clone of this repository, packed as a clone is.
    git clone -q --bare --no-local "$here" "$work/history-src"
    git -C "$work/history-src" branch -f copied HEAD
    git init -q --bare "$work/history-tolvo"
    git init -q --bare "$work/history-git"
    echo "  ($(git -C "$work/history-src" count-objects -v | awk '/^in-pack/{print $2}') objects packed)"
    measure "history: tolvo copy" "$steps" copy "$work/history-src" "$work/history-tolvo" copied
    measure "history: git fetch" git -C "$work/history-git" fetch -q "$work/history-src" copied:refs/heads/copied
    for side in tolvo git; do
      git -C "$work/history-$side" symbolic-ref HEAD refs/heads/copied
      sound "$work/history-$side"
    done
    rm -rf "$work"/history-*
    ;;
  delta)
    delta_case "delta" $((big_mb * 1024 * 1024)) $((big_mb * 1024 * 1024 - 4096))
    # Smaller than what passes piece by piece on its own, but its base is not.
    delta_case "small delta" $((128 * 1024 * 1024)) $((5 * 1024 * 1024))
    ;;
  *)
    echo "perf: unknown scenario $scenario" >&2
    exit 2
    ;;
  esac
done
