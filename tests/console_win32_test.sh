#!/usr/bin/env bash
# The Windows program's messages on a console: Wine gives a program started on a terminal a
# console, and a name in a message must show there as the characters it spells, whatever the
# console's code page; through a pipe the message keeps its bytes. A page that cannot be read
# (a link to /proc/self/mem) gives the message.
# Usage: console_win32_test.sh WINE_RUN PROGRAM
set -euo pipefail
wine_run=$1
program=$2
command -v script >/dev/null || {
  echo "console: script(1) is not installed: skipped"
  exit 77
}
work=$(mktemp -d)
trap 'cd / && rm -rf "$work"' EXIT
name=$'p\xc5\x99ehled.htm' # prehled with r caron, in UTF-8
printf '<a href="x.html">' >"$work/a.htm"
ln -s /proc/self/mem "$work/$name"
expected="linkharvest: cannot read '$name': "

# script(1) runs the program on a new terminal; the terminal's bytes come back on its output.
cd "$work"
shown=$(LC_ALL=C.UTF-8 script -qec "'$wine_run' '$program'" /dev/null || true)
[[ $shown == *"$expected"* ]] || {
  echo "console: the console shows: $(printf '%s' "$shown" | od -c | head -5)" >&2
  exit 1
}
piped=$("$wine_run" "$program" 2>&1 >/dev/null || true)
[[ $piped == "$expected"* ]] || {
  echo "console: the pipe gets: $(printf '%s' "$piped" | od -c | head -5)" >&2
  exit 1
}
echo "console: the name shows as it is spelled on a console and keeps its bytes in a pipe"
