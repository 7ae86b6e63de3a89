#!/usr/bin/env bash
# `cpack -G ZIP` in the Windows build makes linkharvest-VERSION-win32.zip holding one folder with
# linkharvest.exe, README.md and LICENSE; the program from it runs through the emulator, if given.
# Usage: zip_test.sh CMAKE CPACK BUILD_DIR VERSION [EMULATOR...]
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
cmake=$1
cpack=$2
build=$3
version=$4
shift 4

"$cpack" --config "$build/CPackConfig.cmake" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack exited with $?: $(cat "$work/cpack.log")"
zip=$work/out/linkharvest-$version-win32.zip
[ -f "$zip" ] || fail "no $(basename "$zip"); cpack made: $(ls "$work/out")"

folder=linkharvest-$version-win32
files=$("$cmake" -E tar tf "$zip" | grep -v '/$' | LC_ALL=C sort)
expected="$folder/LICENSE
$folder/README.md
$folder/linkharvest.exe"
[ "$files" = "$expected" ] || fail "the ZIP holds:"$'\n'"$files"

mkdir "$work/unpacked"
(cd "$work/unpacked" && "$cmake" -E tar xf "$zip")
exe=$work/unpacked/$folder/linkharvest.exe
[ "$(head -c 2 "$exe")" = MZ ] || fail "linkharvest.exe is no Windows program"
cmp "$work/unpacked/$folder/LICENSE" "$(dirname "$0")/../../LICENSE" || fail "another LICENSE"
if (($#)); then check_version "$version" "$@" "$exe"; fi
echo "zip: $(basename "$zip") holds linkharvest.exe, README.md and LICENSE"
