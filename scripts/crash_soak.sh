#!/usr/bin/env bash
# Crash soak of quor-server: 4 committing clients and a maintenance client on
# a disk database, the server SIGKILLed at random moments and during
# endBulkLoad, compaction and durable clears, every acknowledged commit
# checked after each restart (server/tests/soak/crash_soak.py).
#
#   scripts/crash_soak.sh [--kills N] [--no-faults] [other crash_soak.py options]
#
#   --kills N     number of kills (default 1000)
#   --no-faults   leave out the rounds with injected ENOSPC/EIO write,
#                 fsync and rename failures (on by default)
#
# Uses the release tree (build/release, built here when needed); set
# QUOR_BUILD to use another tree. Prints a progress line every 50 kills and
# a summary at the end; exits non-zero on any loss or failed reopen.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${QUOR_BUILD:-build/release}"
faults=1
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-faults) faults=0; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done

if [ ! -d "$build" ]; then
  bash scripts/build.sh release
fi
cmake --build "$build" --target quor-server quor_fault_inject >/dev/null
server="$build/server/src/bin/quor-server"
[ -x "$server" ] || server="$(find "$build" -name quor-server -type f -perm -u+x | head -1)"
library="$(find "$build" -name 'libquor_fault_inject.so' | head -1)"

if [ "$faults" -eq 1 ]; then
  args+=(--faults "$library")
fi
exec /usr/bin/python3 server/tests/soak/crash_soak.py "$server" "${args[@]}"
