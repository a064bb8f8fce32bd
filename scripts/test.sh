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
# tests keep the cores busier, but they too wait on their servers, child
# processes and one-second limits: one more than there are cores.
release_test_jobs=$((jobs * 2))
asan_test_jobs=$((jobs + 1))

# Each phase's wall time and the processor time of the programs it waited
# for, so that a slow run shows where its time went.
phase_started=$SECONDS
phase_cpu_ticks() { awk '{ print $16 + $17 }' "/proc/$$/stat"; }
phase_ticks=$(phase_cpu_ticks)
phase_done() {
  local ticks
  ticks=$(phase_cpu_ticks)
  echo "test: $1: $((SECONDS - phase_started)) s, $(((ticks - phase_ticks) / $(getconf CLK_TCK))) s of processor time"
  phase_started=$SECONDS
  phase_ticks=$ticks
}

# No test runs a benchmark program, so the release tree is built without
# them here (about a tenth of its compile time).
QUOR_BUILD_BENCH=OFF bash scripts/build.sh release
phase_done "release build"

# The vendored C (BLAKE3, grammars, the translated prism module) is built
# uninstrumented with the same flags in both trees: the sanitizer tree links
# the release tree's archives instead of compiling it a second time.
#
# The sanitizer tree is compiled while the release tests run, at the lowest
# CPU priority: it takes only the time the tests leave idle while they wait
# on their servers and child processes, so the tests run as fast as alone.
# Its output is shown once it is done.
# A new session gets a scheduling group of its own where the kernel groups
# by session (autogroup): the build then sets that group's nice value too, or
# it would share the cores equally with the tests instead of yielding.
asan_build_log="build/asan-build.log"
QUOR_VENDORED_FROM="$PWD/build/release" nice -n 19 setsid bash -c \
  '{ [ ! -w /proc/self/autogroup ] || echo 19 >/proc/self/autogroup; } 2>/dev/null; exec bash scripts/build.sh asan' \
  >"$asan_build_log" 2>&1 &
asan_build=$!
# setsid made the build the leader of a process group of its own: stop all of
# it (ninja and its compilers) if this script ends before it does.
trap 'kill -TERM -- "-$asan_build" 2>/dev/null || true' EXIT

ctest --test-dir build/release --output-on-failure --parallel "$release_test_jobs"
phase_done "release tests"

asan_build_status=0
wait "$asan_build" || asan_build_status=$?
trap - EXIT
cat "$asan_build_log"
phase_done "sanitizer build, after the release tests (processor time: all of it)"
if [ "$asan_build_status" -ne 0 ]; then
  echo "test: the sanitizer tree's build failed (exit $asan_build_status)" >&2
  exit "$asan_build_status"
fi

ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build/asan --output-on-failure --parallel "$asan_test_jobs"
phase_done "sanitizer tests"
