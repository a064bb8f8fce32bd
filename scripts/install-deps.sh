#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need,
# then the npm packages pinned under third_party/ (parser sources).
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  # LLVM's linker: links the many test executables much faster than ld.bfd
  lld
  libfmt-dev nlohmann-json3-dev
  librust-blake3-dev b3sum
  libtbb-dev
  # Debian's default Boost (1.74): libmsgpack-cxx-dev, a test oracle, depends on it
  # and the 1.74 and 1.81 development packages cannot be installed side by side.
  libboost-dev zlib1g-dev libbrotli-dev
  libyaml-dev libicu-dev
  # NameAliases.txt: the alias names of \N{...} escapes in Python string literals
  unicode-data
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libmsgpack-cxx-dev python3 python3-msgpack python3-websockets
  # The Python analysis's accuracy report: jedi is its oracle, PyYAML and
  # Pygments two real libraries it measures.
  python3-jedi python3-yaml python3-pygments
  sqlite3 libsqlite3-dev
  # headless browser for the HTTP interface's browser test
  chromium chromium-driver
  # wasm2c turns prism's WebAssembly module into C; the build checks for 1.0.32.
  wabt
  # The Ruby standard library's files: real input for the Ruby analyzer's
  # integration test and benchmark (nothing runs Ruby).
  libruby3.1
  # libclang is opened at run time; the -dev package only gives clang-c/Index.h.
  libclang1-14 libclang-14-dev
  # scripts/fuzz.sh: clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # The C/C++ analysis's accuracy oracle: libclang's own cursors from Python.
  python3-clang-14
  # The accuracy samples of the Go, Java and Kotlin analyses: universal-ctags
  # is their oracle of the definitions, cobra's Go sources the real module
  # the Go sample measures.
  universal-ctags golang-github-spf13-cobra-dev
)
# npm installs the pinned parser sources; a Node.js from elsewhere that already
# brings npm is kept (Debian's npm would conflict with it).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Pinned: the generated C and our runtime for it are made for this wasm2c.
wabt_version="$(dpkg-query -W -f='${Version}' wabt)"
if [ "${wabt_version%%-*}" != "1.0.32" ]; then
  echo "install-deps: wabt 1.0.32 needed, found $wabt_version" >&2
  exit 1
fi

# npm packages: exactly what each committed package-lock.json pins, with no
# package scripts run. A stamp of the lock's hash inside node_modules skips the
# install when it already matches.
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in "$root/third_party/tree_sitter" "$root/third_party/prism" "$root/third_party/estree_types"; do
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  stamp="$dir/node_modules/.installed-lock-sha256"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    echo "install-deps: npm packages of ${dir#"$root"/} present"
    continue
  fi
  echo "install-deps: npm ci in ${dir#"$root"/}"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund)
  echo "$want" >"$stamp"
done

# The reference graph database of bench/cypher_bench (a large prebuilt
# package): only when asked for.
if [ "${QUOR_BENCH_REFERENCE:-0}" = "1" ]; then
  bash "$root/bench/kuzu/setup.sh"
fi
