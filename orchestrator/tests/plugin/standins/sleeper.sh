#!/bin/sh
# A plugin that never finishes by itself: it starts a child of its own,
# records both process ids in the file named by $1, and sleeps. Only stopping
# its whole process group ends the child too.
sleep 300 &
echo "$$ $!" > "$1.tmp"
mv "$1.tmp" "$1"
sleep 300
