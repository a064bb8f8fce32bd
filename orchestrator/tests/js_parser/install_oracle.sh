#!/usr/bin/env bash
# Installs the reference parser and the corpus packages that
# oracle/package-lock.json pins into DEST/node_modules, with no package
# scripts run. A stamp of the lock's hash skips the install when it matches.
#   install_oracle.sh SOURCE_DIR DEST_DIR
set -euo pipefail
src="$1"
dest="$2"
mkdir -p "$dest"
want="$(sha256sum "$src/package-lock.json" | cut -d' ' -f1)"
stamp="$dest/node_modules/.installed-lock-sha256"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "oracle packages present"
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline)
echo "$want" >"$stamp"
