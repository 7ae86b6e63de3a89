#!/usr/bin/env bash
# Ctrl+C in the middle of a run of the Windows program keeps the previous vystup.txt, or none,
# and leaves nothing behind; the run ends as interrupted. Wine turns SIGINT, which a terminal's
# Ctrl+C sends, into the console's Ctrl+C event. The run is kept mid-way by its standard error,
# a pipe that nobody reads, full of messages about pages that cannot be read (links to
# /proc/self/mem); the event comes once the new output is there.
# Usage: interrupt_win32_test.sh WINE_RUN PROGRAM
set -euo pipefail
wine_run=$1
program=$2
work=$(mktemp -d)
trap 'exec 3<&-; rm -rf "$work"' EXIT
mkdir "$work/pages"
cd "$work/pages"
printf '<a href="x.html">' >a.htm
long=$(printf 'x%.0s' $(seq 200))
for i in $(seq 400); do ln -s /proc/self/mem "$long$i.htm"; done
mkfifo "$work/errors"
# Open for reading and writing, so that the program's open does not wait for a reader.
exec 3<>"$work/errors"

for previous in $'previous\r\n' ''; do
  rm -f vystup.txt
  [ -z "$previous" ] || printf '%s' "$previous" >vystup.txt
  "$wine_run" "$program" 2>"$work/errors" &
  pid=$!
  # The wait for the new output gives up after a minute.
  for ((wait = 0; wait < 600; ++wait)); do
    compgen -G '.vystup.txt.*' >/dev/null && break
    sleep 0.1
  done
  compgen -G '.vystup.txt.*' >/dev/null || {
    echo "interrupt: the run never opened its output" >&2
    exit 1
  }
  kill -INT "$pid"
  status=0
  wait "$pid" || status=$?
  # STATUS_CONTROL_C_EXIT, 0xC000013A, as the host sees its low byte.
  [ "$status" = $((0xC000013A & 0xff)) ] || {
    echo "interrupt: the run ended with $status" >&2
    exit 1
  }
  if [ -n "$previous" ]; then
    cmp -s vystup.txt <(printf '%s' "$previous") || {
      echo "interrupt: vystup.txt holds $(od -c vystup.txt | head -3)" >&2
      exit 1
    }
  elif [ -e vystup.txt ]; then
    echo "interrupt: a vystup.txt was made" >&2
    exit 1
  fi
  # The file goes with the run's last handle of it. Wine's server closes the handles of a process
  # that has ended once it learns of the end, which under load can come after the host's wait
  # returns: the test waits for that, up to half a minute, as Windows closes them before the end.
  for ((wait = 0; wait < 300; ++wait)); do
    compgen -G '.vystup.txt.*' >/dev/null || break
    sleep 0.1
  done
  left=$(compgen -G '.vystup.txt.*' || true)
  [ -z "$left" ] || {
    echo "interrupt: left behind: $left" >&2
    exit 1
  }
  # What the run wrote to the pipe is dropped.
  timeout 5 dd of=/dev/null bs=64k iflag=nonblock <&3 2>/dev/null || true
done
echo "interrupt: Ctrl+C mid-run keeps the previous vystup.txt, or none, and leaves nothing"
