#!/usr/bin/env bash
# Installs what is needed, builds the release tree, starts quor-server on the
# user's default database, analyses a project into it, and shows two queries
# of the result (one Datalog, one Cypher). The server is stopped (its
# databases flushed) when the script ends, also on Ctrl-C.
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

project_arg="${1:-examples/sample-project}"
if [ ! -d "$project_arg" ]; then
  echo "run.sh: $project_arg is not a directory" >&2
  exit 2
fi
project="$(cd "$project_arg" && pwd)"

bash scripts/install-deps.sh
bash scripts/build.sh release

server_bin="$repo/build/release/server/src/bin/quor-server"
orchestrator="$repo/build/release/orchestrator/src/bin/tessary-orchestrator"
db="${QUOR_DB:-$HOME/.local/share/tessary/default.quor}"
socket="${QUOR_SOCKET:-/tmp/quor.sock}"
data_dir="$(dirname "$db")"
mkdir -p "$data_dir"

server=""
generated_config=""
cleanup() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  if [ -n "$generated_config" ]; then rm -f "$generated_config"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

config="$project/tessary.config.yaml"
if [ ! -f "$config" ]; then
  generated_config="$(mktemp /tmp/tessary-config-XXXXXX.yaml)"
  config="$generated_config"
  # A single-quoted YAML scalar: only the quote itself needs escaping.
  root_quoted="'${project//\'/\'\'}'"
  cat >"$config" <<YAML
root: $root_quoted
include: ["**/*.rs", "**/*.rb", "**/*.py", "**/*.js", "**/*.jsx", "**/*.mjs", "**/*.cjs", "**/*.ts", "**/*.tsx",
          "**/*.mts", "**/*.cts", "**/*.go", "**/*.java",
          "**/*.kt", "**/*.c", "**/*.cc", "**/*.cpp", "**/*.h", "**/*.hpp"]
exclude: ["**/node_modules/**", "**/target/**", "**/build/**", "**/vendor/**", "**/.git/**"]
YAML
  echo "No tessary.config.yaml in $project: analysing every common source file under it."
fi
# The project's ".tessary" directory keeps the state of incremental runs
# (the orchestrator never creates it): without it every run would be a full one.
mkdir -p "$project/.tessary"

if [ -S "$socket" ] && /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' \
    "$socket" 2>/dev/null; then
  echo "run.sh: a server already listens on $socket; stop it or set QUOR_SOCKET to another path" >&2
  exit 1
fi

# The project's tracker remembers what was analysed, not into which
# database: a database that does not exist yet gets every file again.
analyze_flags=()
if [ ! -e "$db" ]; then analyze_flags+=(--force); fi

server_log="$data_dir/quor-server.log"
"$server_bin" "$db" --socket "$socket" --data-dir "$data_dir" 2>>"$server_log" &
server=$!

for _ in $(seq 1 100); do
  [ -S "$socket" ] && break
  kill -0 "$server" 2>/dev/null || { echo "quor-server did not start; its log: $server_log" >&2; exit 1; }
  sleep 0.1
done
[ -S "$socket" ] || { echo "quor-server did not open $socket; its log: $server_log" >&2; exit 1; }
echo "quor-server is listening on $socket (database: $db, log: $server_log)"

echo "Analysing $project"
# Of the INFO log lines only the milestones are shown; warnings, errors and
# the summary line all pass.
NO_COLOR=1 "$orchestrator" analyze --config "$config" --socket "$socket" "${analyze_flags[@]}" |
  awk '!/ INFO / || /Discovered files|Filtered files for analysis|All files up to date|No files matched/ { print; fflush() }'
echo
/usr/bin/python3 scripts/query_graph.py "$socket"
echo
echo "The graph is kept in $db; run this script again after editing files to analyse only what changed."
