#!/usr/bin/env bash
# The Debian package from debian/: built twice with dpkg-buildpackage from copies of the tracked
# files in two different folders, the two builds must be the same byte for byte; lintian must find
# nothing at the levels error and warning (everything it reports, down to pedantic, is shown);
# the package is installed, the installed program and manual are checked on the fixture site,
# and the package is removed again. Needs root (dpkg -i); refuses to touch a linkharvest that is
# installed already.
# Usage: debian_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
source=$(cd "$1" && pwd)
site=$source/tests/fixtures/site
skip_without git dpkg-buildpackage dh lintian dpkg-deb dpkg-parsechangelog man
[ "$(id -u)" -eq 0 ] || {
  echo "SKIP: installing the package needs root" >&2
  exit 77
}

# The version is kept in CMakeLists.txt; the changelog must name the same one.
version=$(sed -n 's/^project(linkharvest VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
changelog_version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "debian/changelog is at $changelog_version, CMakeLists.txt at $version"
arch=$(dpkg --print-architecture)

# Builds in a copy of the files git tracks (and new ones that it does not ignore, so that a file
# not yet added counts too), so that the source package holds those only and the checkout stays
# clean. Usage: build FOLDER
build() {
  local tree=$1/linkharvest-$version
  copy_tracked "$source" "$tree"
  (cd "$tree" && dpkg-buildpackage -us -uc) >"$1/build.log" 2>&1 ||
    fail "dpkg-buildpackage exited with $?:"$'\n'"$(tail -40 "$1/build.log")"
}
build "$work/one"
build "$work/two"

products=("linkharvest_${version}_${arch}.deb" "linkharvest-dbgsym_${version}_${arch}.deb"
  "linkharvest_${version}.dsc" "linkharvest_${version}.tar.xz")
for p in "${products[@]}"; do
  [ -f "$work/one/$p" ] || fail "no $p; the build made: $(ls "$work/one")"
  cmp "$work/one/$p" "$work/two/$p" || fail "two builds of $p differ"
done
echo "debian: two builds are the same byte for byte: ${products[*]}"

# lintian at its most detailed, failing on errors and warnings; overrides are in debian/.
changes=$work/one/linkharvest_${version}_${arch}.changes
lintian -I --pedantic --fail-on error,warning "$changes" >"$work/lintian" 2>&1 ||
  fail "lintian:"$'\n'"$(cat "$work/lintian")"
grep -v '^running with root privileges' "$work/lintian" || true
echo "debian: lintian -I --pedantic passes on $(basename "$changes")"

deb=$work/one/linkharvest_${version}_${arch}.deb
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
expected='-rwxr-xr-x root/root ./usr/bin/linkharvest
-rw-r--r-- root/root ./usr/share/doc/linkharvest/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/linkharvest/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/linkharvest/copyright
-rw-r--r-- root/root ./usr/share/doc/linkharvest/examples/guide.htm
-rw-r--r-- root/root ./usr/share/doc/linkharvest/examples/index.html
-rw-r--r-- root/root ./usr/share/lintian/overrides/linkharvest
-rw-r--r-- root/root ./usr/share/man/man1/linkharvest.1.gz'
[ "$files" = "$expected" ] || fail "the package holds:"$'\n'"$files"

if dpkg-query -W -f='${db:Status-Abbrev}' linkharvest 2>/dev/null | grep -q '^i'; then
  echo "SKIP: linkharvest is installed here already; not installing over it" >&2
  exit 77
fi
# Removed at exit whatever happens from here on.
trap 'dpkg -P linkharvest >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i exited with $?: $(cat "$work/dpkg.log")"
program=/usr/bin/linkharvest
[ "$(command -v linkharvest)" = "$program" ] || fail "linkharvest on PATH: $(command -v linkharvest)"
check_version "$version" "$program"
check_harvest "$program" "$site"
[ "$(man -w linkharvest)" = /usr/share/man/man1/linkharvest.1.gz ] ||
  fail "man finds: $(man -w linkharvest 2>&1)"
dpkg -P linkharvest >"$work/dpkg.log" 2>&1 || fail "dpkg -P exited with $?: $(cat "$work/dpkg.log")"
[ ! -e "$program" ] || fail "$program is left after removal"
[ ! -e /usr/share/doc/linkharvest ] || fail "/usr/share/doc/linkharvest is left after removal"
echo "debian: installed, ran on the fixture site, removed"
