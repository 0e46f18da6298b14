#!/usr/bin/env bash
# Installs what is missing, builds tolvo (Release) and runs `tolvo --version`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF
cmake --build build --target tolvo
./build/tolvo --version
