#!/usr/bin/env bash
# Crash soak of quor-server: 4 committing clients and a maintenance client on
# a disk database, the server SIGKILLed at random moments and during
# endBulkLoad, compaction and durable clears, every acknowledged commit
# checked after each restart (server/tests/soak/crash_soak.py).
#
# Then the orchestrator's rounds (orchestrator/tests/soak/
# orchestrator_crash_soak.py): tessary-orchestrator killed (SIGKILL, or
# SIGINT) during `analyze` and `analyze --force`, every commit answered ok
# afterwards checked across a server SIGKILL, and the next run's graph
# compared with a fresh full run's.
#
#   scripts/crash_soak.sh [--kills N] [--no-faults] [--orchestrator-rounds N]
#                         [other crash_soak.py options]
#
#   --kills N     number of kills (default 1000)
#   --no-faults   leave out the rounds with injected ENOSPC/EIO write,
#                 fsync and rename failures (on by default)
#   --orchestrator-rounds N
#                 rounds that kill the orchestrator (default 200; 0: none)
#
# Uses the release tree (build/release, built here when needed); set
# QUOR_BUILD to use another tree. Prints a progress line every 50 kills and
# a summary at the end; exits non-zero on any loss or failed reopen.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${QUOR_BUILD:-build/release}"
faults=1
orchestrator_rounds=200
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-faults) faults=0; shift ;;
    --orchestrator-rounds) orchestrator_rounds="$2"; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done

if [ ! -d "$build" ]; then
  bash scripts/build.sh release
fi
cmake --build "$build" --target quor-server quor_fault_inject tessary-orchestrator >/dev/null
server="$build/server/src/bin/quor-server"
[ -x "$server" ] || server="$(find "$build" -name quor-server -type f -perm -u+x | head -1)"
library="$(find "$build" -name 'libquor_fault_inject.so' | head -1)"

if [ "$faults" -eq 1 ]; then
  args+=(--faults "$library")
fi
/usr/bin/python3 server/tests/soak/crash_soak.py "$server" "${args[@]}"
if [ "$orchestrator_rounds" -gt 0 ]; then
  orchestrator="$build/orchestrator/src/bin/tessary-orchestrator"
  /usr/bin/python3 orchestrator/tests/soak/orchestrator_crash_soak.py "$server" "$orchestrator" \
    --rounds "$orchestrator_rounds"
fi
