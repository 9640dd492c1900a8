#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need, and any named as arguments; only those
# that are missing. With --windows first, also those of the Windows cross-build and its Wine runs
# (scripts/build-win.sh).
set -euo pipefail

windows=()
if [ "${1:-}" = "--windows" ]; then
  shift
  windows=(dpkg-dev g++-mingw-w64-x86-64-posix wine wine64)
fi

packages=(
  cmake ninja-build g++ pkg-config ccache
  libtbb-dev nlohmann-json3-dev libzstd-dev libroaring-dev libcli11-dev libplist-dev
  unicode-data libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  nodejs
  fd-find
  "${windows[@]}"
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
