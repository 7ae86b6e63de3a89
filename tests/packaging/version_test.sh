#!/usr/bin/env bash
# A release names one version, and one date, everywhere: the project version in CMakeLists.txt
# (which the program, the manual's check and the packages take), the newest entry of
# debian/changelog, and the newest dated section of CHANGELOG.md. An `[Unreleased]` section above
# that one is allowed; a dated section that names another version, or none at all, fails.
# Usage: version_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
source=$1

cmake_version=$(sed -n 's/^project(linkharvest VERSION \([0-9][0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ -n "$cmake_version" ] || fail "CMakeLists.txt names no project version"

# The first line of debian/changelog: "linkharvest (VERSION) DISTRIBUTION; urgency=...", and the
# first trailer line " -- NAME <ADDRESS>  DATE" below it.
debian_version=$(sed -n '1s/^linkharvest (\([^)]*\)).*/\1/p' "$source/debian/changelog")
debian_date=$(sed -n '/^ -- /{s/^ -- .*>  //p;q}' "$source/debian/changelog")
[ -n "$debian_version" ] || fail "debian/changelog does not start with an entry of linkharvest"
debian_day=$(date -u -d "$debian_date" +%F) || fail "debian/changelog: no date in '$debian_date'"

# The first heading "## [VERSION] - YYYY-MM-DD" of CHANGELOG.md.
release=$(grep -m1 -E '^## \[[0-9]' "$source/CHANGELOG.md") ||
  fail "CHANGELOG.md has no released section"
[[ $release =~ ^'## ['([0-9][0-9.]*)'] - '([0-9]{4}-[0-9]{2}-[0-9]{2})$ ]] ||
  fail "CHANGELOG.md: the newest release is not '## [VERSION] - YYYY-MM-DD': $release"
changelog_version=${BASH_REMATCH[1]}
changelog_day=${BASH_REMATCH[2]}

[ "$debian_version" = "$cmake_version" ] ||
  fail "debian/changelog is at $debian_version, CMakeLists.txt at $cmake_version"
[ "$changelog_version" = "$cmake_version" ] ||
  fail "CHANGELOG.md's newest release is $changelog_version, CMakeLists.txt at $cmake_version"
[ "$debian_day" = "$changelog_day" ] ||
  fail "$cmake_version is dated $debian_day in debian/changelog and $changelog_day in CHANGELOG.md"
echo "versions: $cmake_version of $changelog_day in CMakeLists.txt, debian/changelog and CHANGELOG.md"
