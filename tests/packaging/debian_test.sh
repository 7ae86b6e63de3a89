#!/usr/bin/env bash
# The Debian package from debian/: the release's versions agree (version_test.sh); the package is
# built twice with dpkg-buildpackage from copies of the tracked files, the first time with its
# build-time tests (which must have run), the second time with DEB_BUILD_OPTIONS=nocheck (no test
# built nor run) and with what Debian's reproducibility checks vary changed (folder, user, umask,
# clock, time zone, locale, kernel version, address space layout, parallel jobs), and the two
# builds must be the same byte for byte; lintian must find nothing at the levels error, warning and
# info (everything down to pedantic is shown), so that an override that no longer applies fails
# too; the package is built again in a Debian 13 (trixie) build root that mmdebstrap makes from
# the mirror apt uses here, with its tests, and checked there with that release's lintian and
# autopkgtest (where the mirror cannot be reached, that part says so and is skipped); the package
# is installed, the installed program and manual are checked on the fixture site, its
# autopkgtests (debian/tests) run against the built package with autopkgtest on this machine, and
# the package is removed again. Needs root (dpkg -i, a user for the second build, the build
# root); refuses to touch a linkharvest that is installed already.
# Usage: debian_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
source=$(cd "$1" && pwd)
site=$source/tests/fixtures/site
skip_without git dpkg-buildpackage dh lintian dpkg-deb man faketime localedef useradd runuser \
  setarch autopkgtest mmdebstrap unshare
[ "$(id -u)" -eq 0 ] || {
  echo "SKIP: installing the package needs root" >&2
  exit 77
}

bash "$(dirname "$0")/version_test.sh" "$source"
version=$(sed -n 's/^project(linkharvest VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
arch=$(dpkg --print-architecture)

# The second build runs as a user of its own, removed at exit with the package, if this script
# installed it, and the scratch directory.
builder=
installed=
cleanup() {
  if [ -n "$installed" ]; then dpkg -P linkharvest >/dev/null 2>&1 || true; fi
  if [ -n "$builder" ]; then userdel "$builder" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
builder=lh-build-$$
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$builder" ||
  fail "cannot add the user $builder for the second build"
chmod 711 "$work"

# A locale whose sorting differs from C's (z comes after s), made here rather than installed.
locales=$work/locales
mkdir -m 755 "$locales"
localedef -i et_EE -f UTF-8 "$locales/et_EE.UTF-8" >"$work/localedef.log" 2>&1 ||
  fail "localedef exited with $?: $(cat "$work/localedef.log")"
chmod -R a+rX "$locales"

one=$work/one
two=$work/two/a/deeper/folder/of/another/length
mkdir -p "$one/home" "$two/home"
chown -R "$builder" "$work/two"
# Each build's command: who runs it, in which environment, under which umask.
first=(env -i PATH="$PATH" HOME="$one/home" TZ=GMT+12 LC_ALL=C.UTF-8 LANGUAGE=en_US:en
  DEB_BUILD_OPTIONS="parallel=$(nproc)" sh -c 'umask 022 && exec "$@"' sh)
second=(runuser -u "$builder" -- env -i PATH="$PATH" HOME="$two/home" TZ=GMT-14
  LOCPATH="$locales" LANG=et_EE.UTF-8 LC_ALL=et_EE.UTF-8 LANGUAGE=et:fr
  DEB_BUILD_OPTIONS="nocheck parallel=1"
  setarch "$(uname -m)" --uname-2.6 --addr-no-randomize
  faketime -f '+373d' sh -c 'umask 077 && exec "$@"' sh)

# The files git tracks (and new ones that it does not ignore, so that a file not yet added counts
# too), taken once, so that both builds start from the same files: the source package holds those
# only, and the checkout stays clean.
snapshot=$work/tracked.tar
tar_tracked "$source" >"$snapshot"
chmod 644 "$snapshot"

# Unpacks the files into FOLDER/linkharvest-VERSION and builds there, both through COMMAND, so
# that the tree is unpacked under the build's user and umask as a downloaded tree would be.
# Usage: build FOLDER COMMAND...
build() {
  local folder=$1 tree=$1/linkharvest-$version
  shift
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  "$@" sh -c 'mkdir "$1" && tar -C "$1" -xf "$2"' sh "$tree" "$snapshot"
  # shellcheck disable=SC2016
  "$@" sh -c 'cd "$1" && dpkg-buildpackage -us -uc' sh "$tree" >"$folder/build.log" 2>&1 ||
    fail "dpkg-buildpackage in $folder exited with $?:"$'\n'"$(tail -40 "$folder/build.log")"
}
build "$one" "${first[@]}"
build "$two" "${second[@]}"

# The first build ran its tests, and some; the second built none.
obj=obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
ran=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$one/build.log")
[ "${ran:-0}" -gt 0 ] || fail "the build ran no tests:"$'\n'"$(grep -A3 dh_auto_test "$one/build.log")"
[ -d "$one/linkharvest-$version/$obj/tests" ] || fail "the build has no tests in $obj/tests"
[ ! -e "$two/linkharvest-$version/$obj/tests" ] || fail "the build under nocheck made tests"
! grep -q 'tests passed' "$two/build.log" || fail "the build under nocheck ran tests"
echo "debian: the build ran its $ran build-time tests; the build under nocheck built none"

# What differs between two files of a product, as far as a listing shows it.
listing() {
  case $1 in
    *.deb) dpkg-deb -c "$1" ;;
    *.tar.xz) tar -tvJf "$1" ;;
    *) cat "$1" ;;
  esac
}
products=("linkharvest_${version}_${arch}.deb" "linkharvest-dbgsym_${version}_${arch}.deb"
  "linkharvest_${version}.dsc" "linkharvest_${version}.tar.xz")
for p in "${products[@]}"; do
  [ -f "$one/$p" ] || fail "no $p; the build made: $(ls "$one")"
  cmp -s "$one/$p" "$two/$p" ||
    fail "two builds of $p differ:"$'\n'"$(diff <(listing "$one/$p") <(listing "$two/$p") | head -20)"
done
echo "debian: two builds, one with its tests and one under nocheck, varied in folder, user," \
  "umask, clock, time zone, locale, kernel version, address layout and jobs, are" \
  "the same byte for byte: ${products[*]}"

# lintian at its most detailed, failing on errors, warnings and information; the overrides are in
# debian/. Usage: run_lintian LEVELS FILE LOG
run_lintian() {
  lintian -I --pedantic --fail-on "$1" "$2" >"$3" 2>&1
}
changes=$one/linkharvest_${version}_${arch}.changes
run_lintian error,warning,info "$changes" "$work/lintian" ||
  fail "lintian:"$'\n'"$(cat "$work/lintian")"
grep -v '^running with root privileges' "$work/lintian" || true
echo "debian: lintian -I --pedantic passes on $(basename "$changes")"

deb=$one/linkharvest_${version}_${arch}.deb
# An override that no longer applies is an information of lintian's (unused-override), which
# must fail this check: the package repacked with one added.
stale=$work/stale
dpkg-deb -R "$deb" "$stale"
mkdir -p "$stale/usr/share/lintian/overrides"
echo 'linkharvest: hardening-no-fortify-functions [usr/bin/linkharvest]' \
  >"$stale/usr/share/lintian/overrides/linkharvest"
(cd "$stale" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$stale" "$work/stale.deb" >/dev/null
run_lintian error,warning "$work/stale.deb" "$work/stale.log" ||
  fail "the repacked package has more than an unused override:"$'\n'"$(cat "$work/stale.log")"
! run_lintian error,warning,info "$work/stale.deb" "$work/stale.log" ||
  fail "lintian passes a package with an unused override"
grep -q '^I: linkharvest: unused-override hardening-no-fortify-functions' "$work/stale.log" ||
  fail "lintian fails the repacked package for another reason:"$'\n'"$(cat "$work/stale.log")"
echo "debian: an override that no longer applies fails lintian"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Multi-Arch)" = foreign ] || fail "Multi-Arch: $(field Multi-Arch)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
expected='-rwxr-xr-x root/root ./usr/bin/linkharvest
-rw-r--r-- root/root ./usr/share/doc/linkharvest/CHANGELOG.md.gz
-rw-r--r-- root/root ./usr/share/doc/linkharvest/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/linkharvest/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/linkharvest/copyright
-rw-r--r-- root/root ./usr/share/doc/linkharvest/examples/guide.htm
-rw-r--r-- root/root ./usr/share/doc/linkharvest/examples/index.html
-rw-r--r-- root/root ./usr/share/man/man1/linkharvest.1.gz'
[ "$files" = "$expected" ] || fail "the package holds:"$'\n'"$files"

# Runs autopkgtest, here or in the build root, on the tests of the source package DSC against the
# binary package DEB, with its log in LOG: each test must pass, and one at least must have run.
# Usage: check_autopkgtest LOG DSC DEB [COMMAND...]   (COMMAND: how to reach the build root)
check_autopkgtest() {
  local log=$1 dsc=$2 deb=$3 summary
  shift 3
  summary=$(dirname "$dsc")/autopkgtest.summary
  rm -f "$summary"
  local status=0
  "$@" autopkgtest -B --summary-file="${summary#"${root:-}"}" "${dsc#"${root:-}"}" \
    "${deb#"${root:-}"}" -- null >"$log" 2>&1 || status=$?
  [ -s "$summary" ] || fail "autopkgtest exited with $status and ran no test:"$'\n'"$(tail -20 "$log")"
  if [ "$status" -ne 0 ] || grep -qv ' PASS$' "$summary"; then
    # What each test that did not pass wrote, then the summary.
    fail "autopkgtest exited with $status:"$'\n'"$(awk 'NR == FNR {
        if ($2 != "PASS") bad[$1] = 1
        next
      }
      / test [^ ]*: \[-+$/ { name = $(NF - 1); sub(/:$/, "", name); show = name in bad }
      show
      / test [^ ]*: -+\]$/ { show = 0 }' "$summary" "$log")"$'\n'"$(cat "$summary")"
  fi
  tests=$(awk '{print $1}' "$summary" | paste -sd ' ')
}

# Debian 13 (trixie): a build root made by mmdebstrap from the mirror apt uses here for Debian,
# the package built there (as nobody) with its build-time tests, that release's lintian on it at
# the levels above, and its autopkgtests against it there. The root lives in $work.
release=trixie
# shellcheck disable=SC2016 # apt-get fills in the field
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' 'Label: Debian' \
  'Origin: Debian' | head -1)
mirror=${mirror%/}
if [ -z "$mirror" ]; then
  echo "debian: no Debian mirror in apt's sources here; Debian 13 ($release) skipped"
elif ! timeout 60 /usr/lib/apt/apt-helper download-file "$mirror/dists/$release/InRelease" \
  "$work/InRelease" >"$work/probe.log" 2>&1; then
  echo "debian: $mirror cannot be reached; Debian 13 ($release) skipped"
else
  root=$work/$release
  mmdebstrap --variant=buildd --include=lintian,autopkgtest "$release" "$root" "$mirror" \
    >"$work/mmdebstrap.log" 2>&1 ||
    fail "mmdebstrap exited with $?:"$'\n'"$(tail -20 "$work/mmdebstrap.log")"
  # A command in the root, with /proc of its own, gone with the command, as anything it started.
  in_root() { unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$@"; }
  tree=/build/linkharvest-$version
  mkdir -p "$root$tree" "$root/build/home"
  tar -C "$root$tree" -xf "$snapshot"
  chown -R 65534:65534 "$root/build"
  # mmdebstrap leaves no package lists behind.
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  in_root "$root" sh -c 'apt-get update -q && apt-get build-dep -y -q "$1"' sh "$tree" \
    >"$work/build-dep.log" 2>&1 ||
    fail "apt-get build-dep in $release exited with $?:"$'\n'"$(tail -20 "$work/build-dep.log")"
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  in_root --userspec=65534:65534 --groups=65534 "$root" env -i PATH=/usr/bin:/bin \
    HOME=/build/home LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS="parallel=$(nproc)" \
    sh -c 'cd "$1" && dpkg-buildpackage -us -uc' sh "$tree" >"$work/$release.log" 2>&1 ||
    fail "dpkg-buildpackage in $release exited with $?:"$'\n'"$(tail -40 "$work/$release.log")"
  ran=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$work/$release.log")
  [ "${ran:-0}" -gt 0 ] || fail "the build in $release ran no tests"
  # The package follows the Debian policy of Debian 12 (Standards-Version), which that release's
  # lintian holds to; this release's lintian would say only that a newer one exists.
  in_root "$root" lintian -I --pedantic --fail-on error,warning,info \
    --suppress-tags out-of-date-standards-version "/build/linkharvest_${version}_${arch}.changes" >"$work/$release-lintian" 2>&1 ||
    fail "lintian of $release:"$'\n'"$(cat "$work/$release-lintian")"
  grep -v '^running with root privileges' "$work/$release-lintian" || true
  check_autopkgtest "$work/$release-autopkgtest.log" "$root/build/linkharvest_${version}.dsc" \
    "$root/build/linkharvest_${version}_${arch}.deb" in_root "$root"
  echo "debian: in a Debian 13 ($release) build root, the package built with its $ran" \
    "build-time tests, lintian -I --pedantic passes, autopkgtest passes: $tests"
  rm -rf "$root"
  root=
fi

if dpkg-query -W -f='${db:Status-Abbrev}' linkharvest 2>/dev/null | grep -q '^i'; then
  echo "SKIP: linkharvest is installed here already; not installing over it" >&2
  exit 77
fi
installed=yes
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i exited with $?: $(cat "$work/dpkg.log")"
program=/usr/bin/linkharvest
[ "$(command -v linkharvest)" = "$program" ] || fail "linkharvest on PATH: $(command -v linkharvest)"
check_version "$version" "$program"
check_harvest "$program" "$site"
[ "$(man -w linkharvest)" = /usr/share/man/man1/linkharvest.1.gz ] ||
  fail "man finds: $(man -w linkharvest 2>&1)"
# Every file of the package that the manual names is there under that name.
named=$(LC_ALL=C MANWIDTH=200 man linkharvest 2>/dev/null |
  { grep -o '/usr/share/doc/linkharvest/[^ ,;)]*[^ ,;).]' || true; } | LC_ALL=C sort -u)
[ -n "$named" ] || fail "the manual names no installed file"
for f in $named; do
  [ -e "$f" ] || fail "the manual names $f, which the package does not install"
done

# The tests of debian/tests, against the package built here; autopkgtest installs it again.
check_autopkgtest "$work/autopkgtest.log" "$one/linkharvest_${version}.dsc" "$deb"
echo "debian: autopkgtest passes: $tests"

dpkg -P linkharvest >"$work/dpkg.log" 2>&1 || fail "dpkg -P exited with $?: $(cat "$work/dpkg.log")"
installed=
[ ! -e "$program" ] || fail "$program is left after removal"
[ ! -e /usr/share/doc/linkharvest ] || fail "/usr/share/doc/linkharvest is left after removal"
echo "debian: installed, ran on the fixture site and its autopkgtests, removed"
