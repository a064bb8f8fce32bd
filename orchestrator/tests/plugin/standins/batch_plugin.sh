#!/bin/sh
# Batch plugin stand-in: records the database it was pointed at and what its
# standard input held into the file named by $1, then exits with status $2
# (0 when absent).
{
  printf 'socket=%s\n' "$QUOR_SOCKET"
  printf 'database=%s\n' "$QUOR_DATABASE"
  printf 'stdin=%s\n' "$(cat)"
} > "$1"
exit "${2:-0}"
