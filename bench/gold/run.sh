#!/usr/bin/env bash
# Analyses the gold set's real sources (Debian's packaged Rust crates and Ruby
# libraries) into a running quor-server and reports precision and recall of
# the graph on the hand-checked facts in rust_gold.tsv and ruby_gold.tsv;
# then analyses a Cargo workspace of six of those crates under crates/*/
# and reports the share of its `use` bindings naming a workspace item that
# resolve (workspace_uses.py).
#   bench/gold/run.sh [SOCKET]    (default /tmp/quor.sock; the release tree, or
#   the orchestrator that TESSARY_ORCHESTRATOR names, for a baseline)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
socket="${1:-/tmp/quor.sock}"
orchestrator="${TESSARY_ORCHESTRATOR:-$repo/build/release/orchestrator/src/bin/tessary-orchestrator}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/rust/.tessary" "$work/ruby/xmlrpc/lib" "$work/ruby/.tessary"
cp -r /usr/share/cargo/registry/rayon-core-1.10.1 "$work/rust/rayon-core"
cp -r /usr/share/cargo/registry/crossbeam-utils-0.8.12 "$work/rust/crossbeam-utils"
cp -r /usr/share/cargo/registry/rayon-1.6.1 "$work/rust/rayon"
cp -r /usr/share/rubygems-integration/all/gems/webrick-1.8.1 "$work/ruby/webrick"
cp -r /usr/lib/ruby/vendor_ruby/xmlrpc /usr/lib/ruby/vendor_ruby/xmlrpc.rb "$work/ruby/xmlrpc/lib/"
mkdir -p "$work/ruby/rdoc/lib" "$work/ruby/psych/lib"
cp -r /usr/lib/ruby/3.1.0/rdoc /usr/lib/ruby/3.1.0/rdoc.rb "$work/ruby/rdoc/lib/"
cp -r /usr/lib/ruby/3.1.0/psych /usr/lib/ruby/3.1.0/psych.rb "$work/ruby/psych/lib/"
cp -r /usr/share/rubygems-integration/all/gems/rake-13.0.6 "$work/ruby/rake"
printf 'root: .\nauthority: gold/rust\ninclude: ["*/src/**/*.rs"]\n' > "$work/rust/tessary.config.yaml"
printf 'root: .\nauthority: gold/ruby\ninclude: ["*/lib/**/*.rb"]\n' > "$work/ruby/tessary.config.yaml"

for lang in rust ruby; do
  (cd "$work/$lang" && "$orchestrator" analyze --force --config tessary.config.yaml --socket "$socket" >/dev/null)
  echo "== $lang"
  /usr/bin/python3 "$here/measure.py" "$socket" "$here/${lang}_gold.tsv"
done

crates=(crossbeam-utils-0.8.12 crossbeam-epoch-0.9.13 crossbeam-deque-0.8.1 crossbeam-channel-0.5.6 rayon-core-1.10.1
        rayon-1.6.1)
mkdir -p "$work/ws/crates" "$work/ws/.tessary"
names=()
for c in "${crates[@]}"; do
  cp -r "/usr/share/cargo/registry/$c" "$work/ws/crates/${c%-*}"
  names+=("${c%-*}")
done
printf '[workspace]\nmembers = ["crates/*"]\n' > "$work/ws/Cargo.toml"
printf 'root: .\nauthority: gold/ws\ninclude: ["crates/*/src/**/*.rs"]\n' > "$work/ws/tessary.config.yaml"
(cd "$work/ws" && "$orchestrator" analyze --force --config tessary.config.yaml --socket "$socket" >/dev/null)
echo "== workspace"
/usr/bin/python3 "$here/workspace_uses.py" "$socket" "${names[@]}"
