#!/usr/bin/env bash
# Installs the Go corpora of bench/go_oracle/report.py: Go sources that
# Debian ships under /usr/share/gocode/src (cobra: a module with two
# packages; golang.org/x/text: a module of some forty packages), and
# universal-ctags, the oracle of the definitions.
set -euo pipefail
want=(golang-github-spf13-cobra-dev golang-golang-x-text-dev universal-ctags)
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "bench/go_oracle: corpora present"
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
"${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
