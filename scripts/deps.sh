#!/usr/bin/env bash
# Installs the Debian 12 packages tolvo needs to build and test; instant when all are present.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ pkg-config ccache
  libgit2-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libyaml-dev libtomlplusplus-dev
  libspdlog-dev libfmt-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  time  # GNU time, for the peak memory the benchmarks in perf/ report
  jq    # what the benchmarks in perf/ set the transcript command against
  # Programs tolvo itself starts: `ps` (procps) to tell a live run's process from a reused
  # id, `ssh` for ssh remotes, `python3` for the run's commit hook, `git` inside a run's hooks
  # (and `git daemon`/`git http-backend` for the network tests), `gh` for GitHub pull
  # requests, `vim` when EDITOR is unset. Not in Debian 12, so not installed here: `claude`
  # (scripts/install_claude.sh fetches the pinned one the tests drive), `glab` (GitLab merge
  # requests) and `d2` (diagram checks, skipped when absent).
  procps openssh-client python3 git gh vim
  # What `tolvo run --sandbox` needs of Linux: the claude program's OS sandbox runs commands
  # under bubblewrap and reaches the network through socat; the tests start that sandbox.
  bubblewrap socat
)
# One query for all of them; a package dpkg has never heard of is simply not listed.
installed=" $(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${pkgs[@]}" 2>/dev/null \
  | while read -r status name; do
      if [ "$status" = installed ]; then printf '%s ' "${name%%:*}"; fi
    done || true) "
missing=()
for p in "${pkgs[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
