#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are present: installs the
# missing ones when run as root, otherwise names them and stops.
#   scripts/setup.sh [--package]   (--package: what scripts/package.sh needs too)
set -euo pipefail
packages=(cmake ninja-build g++ clang clang-format pkg-config libncurses-dev libgtest-dev libgmock-dev
          libbenchmark-dev libtelnet-dev)
# scripts/package.sh also needs Debian's packaging tools and lintian.
if [ "${1:-}" = "--package" ]; then
  packages+=(dpkg-dev lintian)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq "${missing[@]}" </dev/null
else
  echo "setup: these Debian packages are missing; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
