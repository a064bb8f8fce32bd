#!/usr/bin/env bash
# Installs what is needed, builds the release tree and runs the main job: for
# now the segment storage benchmark, as a smoke run of the store.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release
./build/release/bench/segment_bench --benchmark_min_time=0.05
