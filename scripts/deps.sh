#!/usr/bin/env bash
# Installs the Debian 12 packages tolvo needs to build and test; instant when all are present.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ pkg-config ccache
  libgit2-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libyaml-dev libtomlplusplus-dev
  libspdlog-dev libfmt-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  git python3  # git brings `git daemon` and `git http-backend` for the network tests
  time  # GNU time, for the peak memory the benchmark in bench/ reports
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
