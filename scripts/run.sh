#!/usr/bin/env bash
# Installs what is needed, builds the release tree, starts quor-server on the
# user's default database, analyses a project into it and shows two queries
# of the result (Datalog and Cypher). The server keeps running until Ctrl-C
# (or SIGTERM), which flushes the database and stops it.
#
#   scripts/run.sh [PROJECT]   PROJECT: a directory to analyse (default:
#                              examples/sample-project). Its own
#                              tessary.config.yaml is used when it has one;
#                              otherwise every common source file under it.
#
#   QUOR_DB      database directory   (default: ~/.local/share/tessary/default.quor)
#   QUOR_SOCKET  Unix socket          (default: /tmp/quor.sock, the orchestrator's default)
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

project="$(cd "${1:-examples/sample-project}" && pwd)"

bash scripts/install-deps.sh
bash scripts/build.sh release

db="${QUOR_DB:-$HOME/.local/share/tessary/default.quor}"
socket="${QUOR_SOCKET:-/tmp/quor.sock}"
data_dir="$(dirname "$db")"
mkdir -p "$data_dir"

config="$project/tessary.config.yaml"
if [ ! -f "$config" ]; then
  config="$(mktemp /tmp/tessary-config-XXXXXX.yaml)"
  root_quoted="'${project//\'/\'\'}'"
  cat >"$config" <<YAML
root: $root_quoted
include: ["**/*.rs", "**/*.rb", "**/*.py", "**/*.js", "**/*.ts", "**/*.tsx", "**/*.go", "**/*.java",
          "**/*.kt", "**/*.c", "**/*.cc", "**/*.cpp", "**/*.h", "**/*.hpp"]
exclude: ["**/node_modules/**", "**/target/**", "**/build/**", "**/vendor/**", "**/.git/**"]
YAML
fi
# The sample keeps the state of incremental runs (ignored by git); other
# projects get a ".tessary" directory only when their owner makes one.
if [ "$project" = "$repo/examples/sample-project" ]; then mkdir -p "$project/.tessary"; fi

./build/release/server/src/bin/quor-server "$db" --socket "$socket" --data-dir "$data_dir" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' INT TERM EXIT

for _ in $(seq 1 100); do
  [ -S "$socket" ] && break
  kill -0 "$server" 2>/dev/null || { echo "quor-server did not start" >&2; exit 1; }
  sleep 0.1
done

./build/release/orchestrator/src/bin/tessary-orchestrator analyze --config "$config" --socket "$socket"
echo
/usr/bin/python3 scripts/query_graph.py "$socket"
echo
echo "quor-server is listening on $socket (database: $db). Press Ctrl-C to stop it."
if [ -t 0 ]; then
  wait "$server"
fi
