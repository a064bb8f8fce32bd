#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release   -> build/release (optimised, with line tables)
#   scripts/build.sh asan      -> build/asan (AddressSanitizer + UBSan, unoptimised)
set -euo pipefail
cd "$(dirname "$0")/.."

# Let ccache share results between clones of the tree in different folders.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

kind="${1:-release}"
jobs="${JOBS:-$(nproc)}"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # Benchmarks are not built under the sanitizers: their figures would mean nothing.
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=ON -DQUOR_BUILD_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh release|asan" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$kind" --parallel "$jobs"
