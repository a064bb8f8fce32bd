#!/usr/bin/env bash
# Installs the reference graph database of cypher_bench: exactly what
# package-lock.json pins (its install script copies the prebuilt native
# module into place). scripts/install-deps.sh runs this when
# QUOR_BENCH_REFERENCE=1.
set -euo pipefail
cd "$(dirname "$0")"
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
stamp=node_modules/.installed-lock-sha256
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "bench/kuzu: npm packages present"
  exit 0
fi
npm ci --no-audit --no-fund
echo "$want" >"$stamp"
