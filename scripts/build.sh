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
  # QUOR_BUILD_BENCH=OFF leaves the benchmarks out (the test command does:
  # none of its tests runs one); the next plain build brings them back.
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DQUOR_BUILD_BENCH=${QUOR_BUILD_BENCH:-ON}") ;;
  # Benchmarks are not built under the sanitizers: their figures would mean nothing.
  # The sanitizer tree is compiled with clang (scripts/install-deps.sh installs
  # clang-14): unoptimised and instrumented, it compiles this code in about
  # half the time GCC takes, and a second compiler's checks come with it.
  asan)
    flags=(-DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=ON -DQUOR_BUILD_BENCH=OFF)
    if command -v clang++-14 >/dev/null; then
      flags+=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
    fi ;;
  *) echo "usage: scripts/build.sh release|asan" >&2; exit 2 ;;
esac

# QUOR_VENDORED_FROM=<build tree>: link that tree's vendored C archives instead
# of compiling them again (the test command does so for the sanitizer tree).
flags+=("-DQUOR_VENDORED_FROM=${QUOR_VENDORED_FROM:-}")

cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$kind" --parallel "$jobs"
