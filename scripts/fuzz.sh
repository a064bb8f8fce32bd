#!/usr/bin/env bash
# Runs the fuzz harnesses with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang-14), each for a number of inputs.
#
#   scripts/fuzz.sh [--runs N] [--max-time S] [--parallel P] [--jobs J] [harness ...]
#
#   --runs N       inputs per harness (default 10000000)
#   --max-time S   stop each harness after S seconds even if short of N
#                  (default: no time cap; one process runs about 2,000-4,000
#                  inputs a second, so 10 million take over an hour alone)
#   --parallel P   harnesses fuzzed at the same time (default 1)
#   --jobs J       processes per harness (default 1), each running its share
#                  of the N inputs on one core; they share the working corpus
#                  (each reloads what the others found) and the artifacts
#   harness        any of: request_envelope request_frame segment index_image
#                  state_json reply (default: all)
#
# The fuzz tree is built in $QUOR_FUZZ_BUILD (default build/fuzz). Each
# harness starts from its checked-in corpus and grows a working corpus in
# $QUOR_FUZZ_BUILD/work/<harness>; a crash leaves its input in
# $QUOR_FUZZ_BUILD/artifacts/<harness>/ and the log in
# $QUOR_FUZZ_BUILD/logs/<harness>.log (<harness>.<j>.log with --jobs). An
# input found there belongs in the harness's corpus folder (so the short-form
# test replays it) with a fix. Ends with one line per harness: inputs run
# (summed over its processes), the highest coverage a process reached,
# crashes; it fails when a harness crashed or a process did not finish.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10000000
max_time=0
parallel=1
jobs_per_harness=1
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --max-time) max_time="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    --jobs) jobs_per_harness="$2"; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) harnesses+=("$1"); shift ;;
  esac
done

declare -A corpus_of=(
  [request_envelope]=server/tests/fuzz/corpus/request_envelope
  [request_frame]=server/tests/fuzz/corpus/request_frame
  [segment]=server/tests/fuzz/corpus/segment
  [index_image]=server/tests/fuzz/corpus/index_image
  [state_json]=server/tests/fuzz/corpus/state_json
  [reply]=orchestrator/tests/fuzz/corpus/reply
)
if [ "${#harnesses[@]}" -eq 0 ]; then
  harnesses=(request_envelope request_frame segment index_image state_json reply)
fi
case "$jobs_per_harness" in
  ''|*[!0-9]*|0) echo "fuzz: --jobs takes a positive number" >&2; exit 2 ;;
esac
for h in "${harnesses[@]}"; do
  [ -n "${corpus_of[$h]:-}" ] || { echo "fuzz: unknown harness '$h'" >&2; exit 2; }
done

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool missing; run scripts/install-deps.sh" >&2; exit 2; }
done
if [ -z "$(clang++-14 -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null | grep /)" ] ||
   [ ! -f "$(clang++-14 -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  echo "fuzz: libFuzzer runtime missing; run scripts/install-deps.sh" >&2
  exit 2
fi

build="${QUOR_FUZZ_BUILD:-build/fuzz}"
jobs="${JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Optimised for speed but with assertions on: an assertion is a finding.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DQUOR_SANITIZE=ON -DQUOR_FUZZ=ON -DQUOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" --target "${harnesses[@]/#/fuzz_}"

mkdir -p "$build/logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One harness: J processes, each with its share of the inputs, logging to
# <harness>.log (one process) or <harness>.<j>.log.
logs_of() {
  if [ "$jobs_per_harness" -eq 1 ]; then
    echo "$build/logs/$1.log"
  else
    for j in $(seq 1 "$jobs_per_harness"); do echo "$build/logs/$1.$j.log"; done
  fi
}
fuzz_one() {
  local h="$1" work="$build/work/$1" artifacts="$build/artifacts/$1"
  local share=$(( (runs + jobs_per_harness - 1) / jobs_per_harness ))
  mkdir -p "$work" "$artifacts"
  local log
  for log in $(logs_of "$h"); do
    "$build/fuzz_$h" -runs="$share" -max_total_time="$max_time" -timeout=60 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "${corpus_of[$h]}" \
      >"$log" 2>&1 || true &
  done
  wait
}

pending=("${harnesses[@]}")
while [ "${#pending[@]}" -gt 0 ]; do
  batch=("${pending[@]:0:$parallel}")
  pending=("${pending[@]:$parallel}")
  for h in "${batch[@]}"; do fuzz_one "$h" & done
  wait
done

status=0
for h in "${harnesses[@]}"; do
  units=0 cov=0 ft=0 finished=0
  for log in $(logs_of "$h"); do
    u="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    [ -n "$u" ] || continue
    finished=$((finished + 1))
    units=$((units + u))
    c="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
    f="$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
    [ "${c:-0}" -gt "$cov" ] && cov="$c"
    [ "${f:-0}" -gt "$ft" ] && ft="$f"
  done
  # Slow-unit reports are not faults; crashes, leaks, timeouts and OOMs are.
  crashes="$(find "$build/artifacts/$h" -type f ! -name 'slow-unit-*' | wc -l)"
  echo "fuzz $h: inputs $units, cov $cov, ft $ft, crashes $crashes, processes $finished of $jobs_per_harness ended"
  [ "$crashes" -eq 0 ] && [ "$finished" -eq "$jobs_per_harness" ] || status=1
done
exit "$status"
