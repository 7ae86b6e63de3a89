#!/usr/bin/env bash
# The texts of the Windows program end quietly with status 0 when the reader of standard output
# has gone, as on Linux: a host pipe whose reading end is closed before the program starts, which
# Wine shows the program as a pipe no longer connected.
# Usage: reader_gone_win32_test.sh WINE_RUN PROGRAM
set -euo pipefail
wine_run=$1
program=$2
work=$(mktemp -d)
trap 'exec 4>&- 2>/dev/null; rm -rf "$work"' EXIT
failed=0
for arguments in --help --version '/?'; do
  # A FIFO opened for reading and writing, then for writing, and its reading end closed: a pipe
  # with a writer and no reader, whatever the order of the processes.
  rm -f "$work/fifo"
  mkfifo "$work/fifo"
  exec 3<>"$work/fifo"
  exec 4>"$work/fifo"
  exec 3<&-
  # Standard error goes to a file: a command substitution would wait for the end of every
  # process that inherits its pipe, the Wine server among them.
  status=0
  (cd "$work" && "$wine_run" "$program" "$arguments" >&4 2>"$work/errors") || status=$?
  exec 4>&-
  errors=$(cat "$work/errors")
  if [ "$status" -ne 0 ] || [ -n "$errors" ]; then
    echo "reader_gone: $arguments into a pipe without a reader: status $status, '$errors'" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "reader_gone: --help, --version and /? end quietly with 0 when the reader has gone"
