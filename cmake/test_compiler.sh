#!/usr/bin/env bash
# Compiles one test source of a GCC tree with clang instead (see
# QUOR_TEST_CLANG in QuorHelpers.cmake). CMake runs it as the target's
# compiler launcher:
#   test_compiler.sh CLANG [LAUNCHER...] -- GCC ARGUMENTS...
# GCC is dropped and its arguments go to CLANG (through LAUNCHER, ccache,
# when given), without the options only GCC knows.
set -euo pipefail

clang="$1"
shift
launcher=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  launcher+=("$1")
  shift
done
if [ "$#" -lt 2 ]; then
  echo "test_compiler.sh: usage: test_compiler.sh CLANG [LAUNCHER...] -- GCC ARGS..." >&2
  exit 2
fi
shift 2  # "--" and GCC itself

args=()
header=0
out=""
prev=""
for a in "$@"; do
  case "$a" in
    --param=ggc-*) ;;  # GCC's garbage collection threshold
    *) args+=("$a") ;;
  esac
  if [ "$prev" = "-x" ] && [ "$a" = "c++-header" ]; then header=1; fi
  if [ "$prev" = "-o" ]; then out="$a"; fi
  prev="$a"
done

if [ "$header" = 1 ]; then
  # Precompiling the header: the command includes the header by the name
  # whose ".gch" file it writes, and clang would read an earlier one in.
  [ -z "$out" ] || rm -f "$out"
  # Templates the header instantiates are instantiated once, in it.
  args+=(-Xclang -fpch-instantiate-templates)
fi
exec ${launcher[@]+"${launcher[@]}"} "$clang" "${args[@]}"
