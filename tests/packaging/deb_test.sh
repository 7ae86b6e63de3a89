#!/usr/bin/env bash
# `cpack -G DEB` makes linkharvest_VERSION_ARCH.deb: its control fields, its files with owner and
# mode, dependencies that the packages installed here meet, and the program from it runs.
# Usage: deb_test.sh CPACK BUILD_DIR VERSION FIXTURE_SITE
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
cpack=$1
build=$2
version=$3
site=$4
skip_without dpkg dpkg-deb dpkg-query

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack exited with $?: $(cat "$work/cpack.log")"
arch=$(dpkg --print-architecture)
deb=$work/out/linkharvest_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = linkharvest ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[[ "$(field Description)" == "collect the link targets of the HTML pages in a folder"$'\n'* ]] ||
  fail "Description: $(field Description)"

# Every dependency (or one of its alternatives) is met by an installed package, so that dpkg -i
# accepts the package on this machine.
depends=$(field Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends: $depends"
IFS=',' read -ra clauses <<<"$depends"
for clause in "${clauses[@]}"; do
  met=
  IFS='|' read -ra alternatives <<<"$clause"
  for alternative in "${alternatives[@]}"; do
    read -r name relation wanted <<<"${alternative//[()]/ }"
    # One line per installed architecture of the package.
    while read -r state installed; do
      [ "$state" = ii ] || continue
      if [ -z "$relation" ] || dpkg --compare-versions "$installed" "$relation" "$wanted"; then
        met=yes
      fi
    done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' "$name" 2>/dev/null || true)
  done
  [ -n "$met" ] || fail "dependency not met here: $clause"
done

# The files, with mode and owner; every entry lies under ./usr.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
expected='-rwxr-xr-x root/root ./usr/bin/linkharvest
-rw-r--r-- root/root ./usr/share/doc/linkharvest/LICENSE
-rw-r--r-- root/root ./usr/share/doc/linkharvest/README.md
-rw-r--r-- root/root ./usr/share/man/man1/linkharvest.1'
[ "$files" = "$expected" ] || fail "the package holds:"$'\n'"$files"
outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v -e '^\./$' -e '^\./usr/' || true)
[ -z "$outside" ] || fail "entries outside /usr: $outside"

dpkg-deb -x "$deb" "$work/root"
check_version "$version" "$work/root/usr/bin/linkharvest"
check_harvest "$work/root/usr/bin/linkharvest" "$site"
echo "deb: $(basename "$deb"), Depends: $depends"
