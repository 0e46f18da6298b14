#!/usr/bin/env bash
# The record commands and start-up, against what the same work costs elsewhere:
#   tolvo transcript of a 100 MiB transcript   against jq -c . of the same file
#   tolvo log of a 100 MiB log.txt              against cat of the same file
#   tolvo runs over 10,000 records              against a plain read of all their run.json
#   tolvo --help                                against git --version
# CPU time is user + system as the operating system counts it for each finished run (it holds
# on a loaded machine, where wall time does not); peak memory is each run's largest resident
# size. `bench/run.sh` builds the tools and calls this with its build directory:
#   bash bench/records.sh <build dir> [records] [MiB]
set -euo pipefail
build=$1
records=${2:-10000}
mib=${3:-100}
tolvo=$build/tolvo
gen=$build/bench/bench_gen
cpu=$build/bench/bench_cpu

work=$(mktemp -d /tmp/tolvo-bench-records.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work TOLVO_HOME=$work/home
unset SPDLOG_LEVEL

run=0000000000abcdef
mkdir -p "$TOLVO_HOME/runs/$run"
"$gen" transcript "$TOLVO_HOME/runs/$run/transcript.jsonl" "$mib"
"$gen" log "$TOLVO_HOME/runs/$run/log.txt" "$mib"
"$gen" "$TOLVO_HOME" web 0 "$records"

# `measure <runs> <rounds> <command...>`: mean CPU seconds of a run and the peak KiB, taken in
# `rounds` rounds; `pair` interleaves the rounds of two commands so that both see the same
# machine.
pair() {
  local runs=$1 rounds=$2 a=$3 b=$4
  local a_cpu=0 b_cpu=0 a_kb=0 b_kb=0 out
  for _ in $(seq "$rounds"); do
    out=$(eval "$cpu $runs $a")
    a_cpu=$(echo "$a_cpu ${out% *}" | awk '{print $1 + $2}')
    a_kb=$(echo "$a_kb ${out#* }" | awk '{print ($1 > $2) ? $1 : $2}')
    out=$(eval "$cpu $runs $b")
    b_cpu=$(echo "$b_cpu ${out% *}" | awk '{print $1 + $2}')
    b_kb=$(echo "$b_kb ${out#* }" | awk '{print ($1 > $2) ? $1 : $2}')
  done
  echo "$(echo "$a_cpu $rounds" | awk '{print $1 / $2}') $a_kb $(echo "$b_cpu $rounds" | awk '{print $1 / $2}') $b_kb"
}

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

file=$TOLVO_HOME/runs/$run
cat "$file/transcript.jsonl" "$file/log.txt" >/dev/null  # warm the cache
read -r tr_cpu tr_kb jq_cpu jq_kb <<<"$(pair 1 3 "$tolvo transcript $run" "jq -c . $file/transcript.jsonl")"
read -r log_cpu log_kb cat_cpu cat_kb <<<"$(pair 3 3 "$tolvo log $run" "cat $file/log.txt")"
"$tolvo" runs >/dev/null
read -r runs_cpu runs_kb read_cpu read_kb <<<"$(pair 5 4 "$tolvo runs" "$build/bench/bench_read runs $TOLVO_HOME/runs")"
runs_t=$(best "$tolvo" runs)
read_t=$(best "$build/bench/bench_read" runs "$TOLVO_HOME/runs")
read -r help_cpu help_kb git_cpu git_kb <<<"$(pair 100 5 "$tolvo --help" "git --version")"

mb() { echo "$1" | awk '{printf "%.1f MB", $1 / 1024}'; }
printf 'transcript (%d MiB):  cpu %.3f s  peak %s | jq -c .        cpu %.3f s  peak %s  (target: peak < 32 MB)\n' \
  "$mib" "$tr_cpu" "$(mb "$tr_kb")" "$jq_cpu" "$(mb "$jq_kb")"
printf 'log (%d MiB):         cpu %.3f s  peak %s | cat            cpu %.3f s  peak %s  (target: peak < 32 MB)\n' \
  "$mib" "$log_cpu" "$(mb "$log_kb")" "$cat_cpu" "$(mb "$cat_kb")"
awk -v a="$runs_cpu" -v b="$read_cpu" -v ta="$runs_t" -v tb="$read_t" -v n="$records" -v k="$runs_kb" -v kb="$read_kb" \
  'BEGIN {printf "runs (%d records):   cpu %.3f s  wall %.3f s  peak %.1f MB | plain read cpu %.3f s  wall %.3f s  peak %.1f MB  ratio cpu %.2fx  wall %.2fx (target <= 1)\n", n, a, ta, k/1024, b, tb, kb/1024, a/b, ta/tb}'
awk -v a="$help_cpu" -v b="$git_cpu" -v k="$help_kb" -v kb="$git_kb" \
  'BEGIN {printf "--help:               cpu %.2f ms  peak %.1f MB | git --version  cpu %.2f ms  peak %.1f MB  ratio %.2fx (target <= 2)\n", a*1000, k/1024, b*1000, kb/1024, a/b}'
