#!/usr/bin/env bash
# The Windows ZIP is reproducible: built twice, from copies of the tracked files in two different
# folders, at different times (the second copy's files newer, the second build some seconds
# later) and in two time zones (UTC, then Tokyo's, nine hours ahead, as a POSIX rule that needs
# no zone files), the two linkharvest-VERSION-win32.zip are the same byte for byte. Needs the
# MinGW-w64 cross compiler; builds without the tests.
# Usage: win32_zip_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
source=$(cd "$1" && pwd)
skip_without git cmake cpack i686-w64-mingw32-g++-posix
version=$(sed -n 's/^project(linkharvest VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
zip=linkharvest-$version-win32.zip

# Builds the ZIP in FOLDER under the time zone TZ from a copy of the tracked files, with their
# times as they are, or with TOUCHED, as of now.
# Usage: build FOLDER TZ [touched]
build() {
  local tree=$1/linkharvest-$version
  copy_tracked "$source" "$tree"
  if [ "${3-}" = touched ]; then find "$tree" -exec touch {} +; fi
  export TZ=$2
  {
    cmake -S "$tree" -B "$1/build" --toolchain "$tree/cmake/i686-w64-mingw32.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
      cmake --build "$1/build" -j"$(nproc)" &&
      (cd "$1/build" && cpack -G ZIP)
  } >"$1/build.log" 2>&1 || fail "the build in $1 failed:"$'\n'"$(tail -40 "$1/build.log")"
  [ -f "$1/build/$zip" ] || fail "no $zip in $1/build"
}

# SOURCE_DATE_EPOCH of the caller's would hide the build's own.
unset SOURCE_DATE_EPOCH
build "$work/one" UTC0
# A DOS time counts in steps of two seconds.
sleep 3
build "$work/two" JST-9 touched
cmp "$work/one/build/$zip" "$work/two/build/$zip" || {
  for f in one two; do (cd "$work/$f/build" && cmake -E tar tvf "$zip") >&2; done
  fail "two builds of $zip differ"
}
echo "win32 zip: two builds of $zip are the same byte for byte"
