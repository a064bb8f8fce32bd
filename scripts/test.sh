#!/usr/bin/env bash
# Installs what is needed, builds the release and the sanitizer trees and runs
# every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="${JOBS:-$(nproc)}"

bash scripts/build.sh release
ctest --test-dir build/release --output-on-failure --parallel "$jobs"

bash scripts/build.sh asan
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build/asan --output-on-failure --parallel "$jobs"
