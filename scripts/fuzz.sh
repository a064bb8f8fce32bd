#!/usr/bin/env bash
# Runs the fuzz harnesses with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang-14), each for a number of inputs.
#
#   scripts/fuzz.sh [--runs N] [--max-time S] [--parallel P] [harness ...]
#
#   --runs N       inputs per harness (default 10000000)
#   --max-time S   stop each harness after S seconds even if short of N
#   --parallel P   harnesses fuzzed at the same time (default 1)
#   harness        any of: request_envelope request_frame segment index_image
#                  state_json reply (default: all)
#
# The fuzz tree is built in $QUOR_FUZZ_BUILD (default build/fuzz). Each
# harness starts from its checked-in corpus and grows a working corpus in
# $QUOR_FUZZ_BUILD/work/<harness>; a crash leaves its input in
# $QUOR_FUZZ_BUILD/artifacts/<harness>/ and the log in
# $QUOR_FUZZ_BUILD/logs/<harness>.log. An input found there belongs in the
# harness's corpus folder (so the short-form test replays it) with a fix.
# Ends with one line per harness: inputs run, coverage, crashes.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10000000
max_time=0
parallel=1
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --max-time) max_time="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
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

fuzz_one() {
  local h="$1" work="$build/work/$1" artifacts="$build/artifacts/$1"
  mkdir -p "$work" "$artifacts"
  "$build/fuzz_$h" -runs="$runs" -max_total_time="$max_time" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "${corpus_of[$h]}" \
    >"$build/logs/$h.log" 2>&1 || true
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
  log="$build/logs/$h.log"
  units="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  # Slow-unit reports are not faults; crashes, leaks, timeouts and OOMs are.
  crashes="$(find "$build/artifacts/$h" -type f ! -name 'slow-unit-*' | wc -l)"
  echo "fuzz $h: inputs ${units:-?}, cov ${cov:-?}, ft ${ft:-?}, crashes $crashes"
  [ "$crashes" -eq 0 ] && [ -n "$units" ] || status=1
done
exit "$status"
