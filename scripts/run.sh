#!/usr/bin/env bash
# Installs what is needed, builds the release tree, starts quor-server on the
# user's default database and shows a client talking to it. The server keeps
# running until Ctrl-C (or SIGTERM), which flushes the database and stops it.
#
#   QUOR_DB      database directory   (default: ~/.local/share/tessary/default.quor)
#   QUOR_SOCKET  Unix socket          (default: /tmp/quor.sock, the orchestrator's default)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release

db="${QUOR_DB:-$HOME/.local/share/tessary/default.quor}"
socket="${QUOR_SOCKET:-/tmp/quor.sock}"
data_dir="$(dirname "$db")"
mkdir -p "$data_dir"

./build/release/server/src/bin/quor-server "$db" --socket "$socket" --data-dir "$data_dir" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' INT TERM EXIT

for _ in $(seq 1 100); do
  [ -S "$socket" ] && break
  kill -0 "$server" 2>/dev/null || { echo "quor-server did not start" >&2; exit 1; }
  sleep 0.1
done

/usr/bin/python3 scripts/demo_client.py "$socket"
echo
echo "quor-server is listening on $socket (database: $db). Press Ctrl-C to stop it."
if [ -t 0 ]; then
  wait "$server"
fi
