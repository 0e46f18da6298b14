#!/usr/bin/env bash
# The record commands and start-up, against what the same work costs elsewhere:
#   tolvo transcript of a 100 MiB transcript   against jq -c . of the same file
#   tolvo log of a 100 MiB log.txt              against cat of the same file
#   tolvo runs over 10,000 records              against a plain read of all their run.json
#   tolvo --help                                against git --version
# CPU time is user + system as the operating system counts it for each finished run (it holds
# on a loaded machine, where wall time does not); peak memory is each run's largest resident
# size. `perf/run.sh` builds the tools and calls this with its build directory:
#   bash perf/records.sh <build dir> [records] [MiB]
set -euo pipefail
build=$1
records=${2:-10000}
mib=${3:-100}
tolvo=$build/tolvo
gen=$build/perf/perf_gen
cpu=$build/perf/perf_cpu

work=$(mktemp -d /tmp/tolvo-perf-records.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work TOLVO_HOME=$work/home
unset SPDLOG_LEVEL

run=0000000000abcdef
mkdir -p "$TOLVO_HOME/runs/$run"
"$gen" transcript "$TOLVO_HOME/runs/$run/transcript.jsonl" "$mib"
"$gen" log "$TOLVO_HOME/runs/$run/log.txt" "$mib"
"$gen" "$TOLVO_HOME" web 0 "$records"

# `pair <runs> <rounds> <command A> <command B>`: for each command the mean CPU seconds of a
# run, the peak KiB and the best wall seconds of a run, taken in rounds that alternate between
# the two so that both see the same machine.
pair() {
  local runs=$1 rounds=$2 a=$3 b=$4
  local acc="0 0 999 0 0 999" out_a out_b
  for _ in $(seq "$rounds"); do
    out_a=$(eval "$cpu $runs $a")
    out_b=$(eval "$cpu $runs $b")
    acc=$(echo "$acc $out_a $out_b" | awk '{
      printf "%f %d %f %f %d %f", $1 + $7, ($2 > $8 ? $2 : $8), ($3 < $9 ? $3 : $9),
                                  $4 + $10, ($5 > $11 ? $5 : $11), ($6 < $12 ? $6 : $12)}')
  done
  echo "$acc" | awk -v n="$rounds" '{printf "%f %d %f %f %d %f\n", $1 / n, $2, $3, $4 / n, $5, $6}'
}

file=$TOLVO_HOME/runs/$run
cat "$file/transcript.jsonl" "$file/log.txt" >/dev/null  # warm the cache
read -r tr_cpu tr_kb _ jq_cpu jq_kb _ <<<"$(pair 1 3 "$tolvo transcript $run" "jq -c . $file/transcript.jsonl")"
read -r log_cpu log_kb _ cat_cpu cat_kb _ <<<"$(pair 3 3 "$tolvo log $run" "cat $file/log.txt")"
"$tolvo" runs >/dev/null
read -r runs_cpu runs_kb runs_t read_cpu read_kb read_t <<<"$(pair 5 4 "$tolvo runs" "$build/perf/perf_read runs $TOLVO_HOME/runs")"
read -r help_cpu help_kb _ git_cpu git_kb _ <<<"$(pair 100 5 "$tolvo --help" "git --version")"

mb() { echo "$1" | awk '{printf "%.1f MB", $1 / 1024}'; }
printf 'transcript (%d MiB):  cpu %.3f s  peak %s | jq -c .        cpu %.3f s  peak %s  (target: peak < 32 MB)\n' \
  "$mib" "$tr_cpu" "$(mb "$tr_kb")" "$jq_cpu" "$(mb "$jq_kb")"
printf 'log (%d MiB):         cpu %.3f s  peak %s | cat            cpu %.3f s  peak %s  (target: peak < 32 MB)\n' \
  "$mib" "$log_cpu" "$(mb "$log_kb")" "$cat_cpu" "$(mb "$cat_kb")"
awk -v a="$runs_cpu" -v b="$read_cpu" -v ta="$runs_t" -v tb="$read_t" -v n="$records" -v k="$runs_kb" -v kb="$read_kb" \
  'BEGIN {printf "runs (%d records):   cpu %.3f s  wall %.3f s  peak %.1f MB | plain read cpu %.3f s  wall %.3f s  peak %.1f MB  ratio cpu %.2fx  wall %.2fx (target <= 1)\n", n, a, ta, k/1024, b, tb, kb/1024, a/b, ta/tb}'
awk -v a="$help_cpu" -v b="$git_cpu" -v k="$help_kb" -v kb="$git_kb" \
  'BEGIN {printf "--help:               cpu %.2f ms  peak %.1f MB | git --version  cpu %.2f ms  peak %.1f MB  ratio %.2fx (target <= 2)\n", a*1000, k/1024, b*1000, kb/1024, a/b}'
