#!/usr/bin/env bash
# Installs the real code base of the Java accuracy report: the JDK's own
# sources (Debian's openjdk-17-source, its lib/src.zip), and unpacks the
# modules the report reads into a corpus folder laid out as the package
# tree (java/util/..., java/io/...):
#
#   bench/java_oracle/setup.sh [DEST]   DEST default: /tmp/tessary-java-corpus
#
# Prints the corpus folder. Unpacking again is skipped when it is there.
set -euo pipefail
dest="${1:-/tmp/tessary-java-corpus}"
zip=""
for candidate in /usr/lib/jvm/openjdk-17/lib/src.zip /usr/lib/jvm/java-17-openjdk-amd64/lib/src.zip; do
  if [ -f "$candidate" ]; then zip="$candidate"; break; fi
done
if [ -z "$zip" ]; then
  if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends openjdk-17-source unzip >&2
  for candidate in /usr/lib/jvm/openjdk-17/lib/src.zip /usr/lib/jvm/java-17-openjdk-amd64/lib/src.zip; do
    if [ -f "$candidate" ]; then zip="$candidate"; break; fi
  done
fi
if [ -z "$zip" ]; then
  echo "java_oracle/setup.sh: no src.zip after installing openjdk-17-source" >&2
  exit 1
fi
stamp="$dest/.unpacked"
if [ ! -f "$stamp" ]; then
  rm -rf "$dest"
  mkdir -p "$dest"
  # java.base's java.util (with its concurrent, function, stream, regex and
  # zip packages), java.io and java.time: about 900 files, 13 MB.
  unzip -q "$zip" 'java.base/java/util/*' 'java.base/java/io/*' 'java.base/java/time/*' -d "$dest/src"
  mv "$dest/src/java.base"/* "$dest/" && rm -rf "$dest/src"
  touch "$stamp"
fi
echo "$dest"
