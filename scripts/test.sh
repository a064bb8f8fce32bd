#!/usr/bin/env bash
# Installs what is needed, builds the release and the sanitizer trees and runs
# every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="${JOBS:-$(nproc)}"
# Many release tests spend much of their time waiting on the servers and
# child processes they start, so twice as many of them run at once as there
# are cores (on 2 cores a fifth less time than one per core). The sanitizer
# tests keep the cores busy on their own: one per core.
release_test_jobs=$((jobs * 2))

# No test runs a benchmark program, so the release tree is built without
# them here (about a tenth of its compile time).
QUOR_BUILD_BENCH=OFF bash scripts/build.sh release
ctest --test-dir build/release --output-on-failure --parallel "$release_test_jobs"

# The vendored C (BLAKE3, grammars, the translated prism module) is built
# uninstrumented with the same flags in both trees: the sanitizer tree links
# the release tree's archives instead of compiling it a second time.
QUOR_VENDORED_FROM="$PWD/build/release" bash scripts/build.sh asan
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build/asan --output-on-failure --parallel "$jobs"
