#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libfmt-dev nlohmann-json3-dev
  librust-blake3-dev b3sum
  libtbb-dev
  # Debian's default Boost (1.74): libmsgpack-cxx-dev, a test oracle, depends on it
  # and the 1.74 and 1.81 development packages cannot be installed side by side.
  libboost-dev zlib1g-dev libbrotli-dev
  libyaml-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libmsgpack-cxx-dev python3 python3-msgpack python3-websockets
  sqlite3 libsqlite3-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
