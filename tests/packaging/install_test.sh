#!/usr/bin/env bash
# `cmake --install` into a fresh prefix gives the program, its manual and its documents, nothing
# else, and the installed program runs.
# Usage: install_test.sh CMAKE BUILD_DIR VERSION FIXTURE_SITE
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
cmake=$1
build=$2
version=$3
site=$4

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  fail "cmake --install exited with $?: $(cat "$work/install.log")"

expected='bin/linkharvest
share/doc/linkharvest/CHANGELOG.md
share/doc/linkharvest/LICENSE
share/doc/linkharvest/README.md
share/man/man1/linkharvest.1'
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "installed files:"$'\n'"$installed"
[ -x "$prefix/bin/linkharvest" ] || fail "bin/linkharvest is not executable"

check_version "$version" "$prefix/bin/linkharvest"
check_harvest "$prefix/bin/linkharvest" "$site"
echo "install: $prefix holds the program and its manual; the program runs"
