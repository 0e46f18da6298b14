#!/usr/bin/env bash
# Prints the path of the pinned claude program the end-to-end tests drive, installing it once
# per machine (scripts/install_claude.sh), or nothing when it cannot be had: offline, or on a
# platform with no pinned program. The suite runs either way; without the program, the tests
# that drive it are skipped, and this prints one line on standard error naming why.
set -uo pipefail
cd "$(dirname "$0")/.."
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if peer="$(bash scripts/install_claude.sh 2>"$log")" && [ -n "$peer" ]; then
  cat "$log" >&2
  echo "$peer"
  exit 0
fi
reason="$(grep -v '^[[:space:]]*$' "$log" | tail -n 1)"
reason="${reason#install_claude.sh: }"
echo "claude_peer.sh: the tests that drive the claude program are skipped: ${reason:-install_claude.sh failed without saying why}" >&2
