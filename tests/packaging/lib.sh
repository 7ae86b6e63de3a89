# shellcheck shell=bash
# Shared by the packaging tests: failing, skipping, a scratch directory that is removed at exit, and
# checks of a program taken out of an install or a package.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Exits with the skip status (77) when one of the named tools is not installed.
skip_without() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "SKIP: $tool is not installed" >&2
      exit 77
    }
  done
}

# Writes to standard output a tar of the files git tracks in SOURCE, and new ones that it does not
# ignore (so that a file not yet added counts too), with their times. Usage: tar_tracked SOURCE
tar_tracked() {
  local source=$1
  git -C "$source" ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$source/$f" ] && printf '%s\0' "$f"
  done | tar -C "$source" --null -T - -cf -
}

# Copies those files into TREE. Usage: copy_tracked SOURCE TREE
copy_tracked() {
  local source=$1 tree=$2
  mkdir -p "$tree"
  tar_tracked "$source" | tar -C "$tree" -xf -
}

work=$(mktemp -d /tmp/linkharvest-packaging-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Passes when `PROGRAM --version` (run through the commands before it, such as an emulator) prints
# "linkharvest VERSION" and exits 0. Usage: check_version VERSION COMMAND...
check_version() {
  local version=$1 printed
  shift
  printed=$("$@" --version) || fail "$* --version exited with $?"
  printed=${printed%$'\r'}
  [ "$printed" = "linkharvest $version" ] || fail "$* --version printed '$printed'"
}

# Passes when PROGRAM, run in a copy of the fixture site, succeeds silently and writes the expected
# vystup.txt. Usage: check_harvest PROGRAM SITE
check_harvest() {
  local program=$1 site=$2 copy
  copy=$(mktemp -d "$work/site-XXXXXX")
  cp -R "$site/." "$copy"
  (cd "$copy" && "$program") 2>"$work/errors" || fail "$program exited with $? in the fixture site"
  [ ! -s "$work/errors" ] || fail "$program wrote: $(cat "$work/errors")"
  cmp "$copy/vystup.txt" "$site/expected.txt" || fail "$program wrote another vystup.txt"
}
