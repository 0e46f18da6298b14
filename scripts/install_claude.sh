#!/usr/bin/env bash
# Installs the pinned Claude Code program that the end-to-end tests drive `tolvo run` against,
# once per machine, into a cache folder outside the repository, and prints its path.
#
# The program is the native binary of the npm package for this platform. Its tarball is
# fetched with npm (no install scripts run) and checked against the sha512 pinned here
# before anything of it is unpacked; a mismatch installs nothing.
set -euo pipefail

version=2.1.351
declare -A integrity=(
  [linux-x64]=sha512-/P3ZLAFSDDfeEs2Uo3HSZ/g1RPOdNJ4Jl5n+aGNiFbvDyazzBlUj7AP+CX876oRwCgfTugSvRz5AG74gL7JdYg==
  [linux-arm64]=sha512-E0JLEgXPxeqVIukwT7PzRnecYDAErfQ+O8ScNRjJY2FfH4j6b2/b+OaT3vrPasIL6IoX4iWPb79de8OQtZMagQ==
)

case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) platform=linux-x64 ;;
  Linux-aarch64 | Linux-arm64) platform=linux-arm64 ;;
  *)
    echo "install_claude.sh: no pinned claude program for $(uname -s) $(uname -m)" >&2
    exit 1
    ;;
esac

dir="${XDG_CACHE_HOME:-$HOME/.cache}/tolvo/claude-code/$version"
program="$dir/claude"
if [ -x "$program" ]; then
  echo "$program"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "install_claude.sh: installing npm" >&2
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  if ! { $sudo_cmd apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    $sudo_cmd apt-get install -y -qq --no-install-recommends npm; } >&2; then
    echo "install_claude.sh: npm is not installed and apt-get could not install it" >&2
    exit 1
  fi
fi

mkdir -p "$dir"
work="$(mktemp -d "$dir/.install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
package="@anthropic-ai/claude-code-$platform@$version"
echo "install_claude.sh: fetching $package" >&2
# npm's own words are kept for the one line that says why a fetch failed; a registry that
# cannot be reached is given up on after one quick retry, not npm's minute of them.
if ! (cd "$work" && npm pack --ignore-scripts --cache "$work/npm-cache" --fetch-retries 1 \
  --fetch-retry-mintimeout 1000 --fetch-retry-maxtimeout 3000 "$package" >/dev/null 2>"$work/npm.err"); then
  why="$(grep -v -e 'complete log of this run' -e '^npm error \(code\|errno\|syscall\) ' "$work/npm.err" \
    | sed -e 's/^npm \(error\|ERR!\) *//' | grep -v '^[[:space:]]*$' | grep -m 1 . || true)"
  echo "install_claude.sh: npm could not fetch $package: ${why:-npm exited without saying why}" >&2
  exit 1
fi
tarball="$work/anthropic-ai-claude-code-$platform-$version.tgz"
got="$(python3 - "$tarball" <<'EOF'
import base64, hashlib, sys
digest = hashlib.sha512()
with open(sys.argv[1], "rb") as f:
    for chunk in iter(lambda: f.read(1 << 20), b""):
        digest.update(chunk)
print("sha512-" + base64.b64encode(digest.digest()).decode())
EOF
)"
if [ "$got" != "${integrity[$platform]}" ]; then
  echo "install_claude.sh: $package does not match its pinned sha512 (got $got) — nothing installed" >&2
  exit 1
fi
if ! tar -xzf "$tarball" -C "$work" package/claude 2>"$work/tar.err"; then
  echo "install_claude.sh: $package holds no program to unpack: $(head -n 1 "$work/tar.err")" >&2
  exit 1
fi
chmod 755 "$work/package/claude"
# A whole program or none: another install running beside this one renames over the same file.
mv -f "$work/package/claude" "$program"
echo "$program"
