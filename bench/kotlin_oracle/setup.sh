#!/usr/bin/env bash
# Installs the corpus of bench/kotlin_oracle/report.py: the Android (Kotlin)
# sources of four React Native libraries, exactly what package-lock.json
# pins, without their package scripts or their peer packages (React Native
# itself is not needed: only the .kt files are read).
set -euo pipefail
cd "$(dirname "$0")"
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
stamp=node_modules/.installed-lock-sha256
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "bench/kotlin_oracle: npm packages present"
  exit 0
fi
npm ci --ignore-scripts --legacy-peer-deps --no-audit --no-fund
echo "$want" >"$stamp"
