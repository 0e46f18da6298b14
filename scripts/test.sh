#!/usr/bin/env bash
# Installs what is missing, builds the sanitized test configuration and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The real claude program some end-to-end tests drive, pinned and checked: once per machine.
# Offline, or where no program is pinned, it is empty: the suite runs, skipping those tests.
claude_peer="$(bash scripts/claude_peer.sh)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVO_WERROR=ON -DTOLVO_SANITIZE=ON -DTOLVO_TESTS=ON \
  -DTOLVO_CLAUDE_PEER="$claude_peer"
cmake --build build-test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build-test
ctest --output-on-failure --no-tests=error --timeout 300 -j"$(nproc)"
