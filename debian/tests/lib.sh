# shellcheck shell=sh
# Shared by the tests of the installed program: failing, a scratch folder, and running the program
# as a user whom file modes bind.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A scratch folder that any user may enter, removed at exit.
scratch=$(mktemp -d "${AUTOPKGTEST_TMP:-${TMPDIR:-/tmp}}/linkharvest-XXXXXX")
trap 'chmod -R u+rwX "$scratch"; rm -rf "$scratch"' EXIT
chmod 755 "$scratch"

# Root reads and writes everything, whatever the modes: run as root, the program runs as nobody,
# and the folders it runs in are given to nobody, so that only the modes a test sets stand in its
# way. Gives FOLDER and all in it to that user. Usage: give FOLDER
give() {
  if [ "$(id -u)" -eq 0 ]; then chown -R nobody:nogroup "$1"; fi
}

# Runs the installed program with ARGS in FOLDER, as that user, its standard error in
# $scratch/errors; sets $status. Usage: harvest FOLDER ARGS...
harvest() {
  folder=$1
  shift
  status=0
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$folder" && setpriv --reuid=nobody --regid=nogroup --clear-groups linkharvest "$@") \
      2>"$scratch/errors" || status=$?
  else
    (cd "$folder" && linkharvest "$@") 2>"$scratch/errors" || status=$?
  fi
}

# Passes when FILE holds TEXT, with "\r\n" written for the line ends. Usage: expect_file FILE TEXT
expect_file() {
  printf %b "$2" >"$scratch/expected"
  cmp -s "$1" "$scratch/expected" ||
    fail "$1 holds:$(od -c "$1" | head -20) where expected:$(od -c "$scratch/expected" | head -20)"
}

# Passes when the run's status is STATUS and its standard error is TEXT (with "\n" for line ends).
# Usage: expect_run STATUS TEXT
expect_run() {
  [ "$status" -eq "$1" ] || fail "linkharvest exited with $status, not $1; it wrote: $(cat "$scratch/errors")"
  printf %b "$2" >"$scratch/said"
  cmp -s "$scratch/errors" "$scratch/said" || fail "linkharvest wrote: $(cat "$scratch/errors")"
}
