#!/usr/bin/env bash
# `cpack -G ZIP` in the Windows build makes linkharvest-VERSION-win32.zip holding one folder with
# linkharvest.exe, README.txt, LICENSE.txt and THIRD-PARTY.txt, the texts with CR LF line ends,
# and the program from it runs through the emulator, if given.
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
expected="$folder/LICENSE.txt
$folder/README.txt
$folder/THIRD-PARTY.txt
$folder/linkharvest.exe"
[ "$files" = "$expected" ] || fail "the ZIP holds:"$'\n'"$files"

mkdir "$work/unpacked"
(cd "$work/unpacked" && "$cmake" -E tar xf "$zip")
exe=$work/unpacked/$folder/linkharvest.exe
[ "$(head -c 2 "$exe")" = MZ ] || fail "linkharvest.exe is no Windows program"
# The texts: every line ends in CR LF; the licence is LICENSE's text; the README names the
# version and tells how to run the program from cmd and PowerShell and what its exit status means,
# how to quote a mask for cmd, how to see links beyond ASCII, the oldest Windows, what to do in a
# folder one cannot write and how to harvest a tree of folders.
for text in LICENSE.txt README.txt THIRD-PARTY.txt; do
  file=$work/unpacked/$folder/$text
  lines=$(wc -l <"$file")
  [ "$lines" -gt 5 ] || fail "$text has $lines lines"
  [ "$(grep -c $'\r$' "$file")" = "$lines" ] || fail "$text has lines without CR LF"
  tail -c 2 "$file" | cmp -s - <(printf '\r\n') || fail "$text does not end in CR LF"
  grep -q $'\r.' "$file" && fail "$text has a CR inside a line"
done
tr -d '\r' <"$work/unpacked/$folder/LICENSE.txt" | cmp - "$(dirname "$0")/../../LICENSE" ||
  fail "LICENSE.txt is not LICENSE"
# The notices of the runtime code linked into the program: MinGW-w64's and winpthreads' terms,
# and GCC's exception for its runtime libraries.
notices=$work/unpacked/$folder/THIRD-PARTY.txt
for phrase in "the mingw-w64 project" "winpthreads" "Redistributions in binary form must reproduce" \
  "Permission is hereby granted, free of charge" "GCC RUNTIME LIBRARY EXCEPTION"; do
  grep -qF "$phrase" "$notices" || fail "THIRD-PARTY.txt does not mention '$phrase'"
done
readme=$work/unpacked/$folder/README.txt
for phrase in "linkharvest $version" "cmd" "cd /d" "linkharvest.exe" "vystup.txt" "exit status" \
  "%ERRORLEVEL%" "LICENSE.txt" "PowerShell" ".\\linkharvest.exe" "\$LASTEXITCODE" "'#'" \
  '"?a=1&b=2"' "%%" "chcp 65001" "Get-Content -Encoding UTF8" "Notepad" "Windows Vista" \
  "Copy the pages" "for /d /r" "Get-ChildItem" "-Directory -Recurse"; do
  grep -qF -- "$phrase" "$readme" || fail "README.txt does not mention '$phrase'"
done
[ "$(awk '{ if (length > 80) n++ } END { print n + 0 }' "$readme")" = 0 ] ||
  fail "README.txt has lines longer than 79 characters"
# Its resources: the manifest with the UTF-8 code page and the level asInvoker, and the version
# resource's strings (UTF-16, each name followed by its value).
if command -v strings >/dev/null; then
  grep -q '<activeCodePage [^>]*>UTF-8</activeCodePage>' <(strings "$exe") ||
    fail "linkharvest.exe declares no UTF-8 code page"
  # Without the level, Windows would virtualise the files of the 32-bit program.
  grep -q '<requestedExecutionLevel level="asInvoker"' <(strings "$exe") ||
    fail "linkharvest.exe requests no execution level asInvoker"
  resource=$(strings -el "$exe" | tr '\n' '|')
  for pair in "ProductName|linkharvest|" "ProductVersion|$version|" "FileVersion|$version|"; do
    [[ $resource == *"|$pair"* ]] || fail "linkharvest.exe's version resource lacks $pair"
  done
  [[ $resource == *"|LegalCopyright|Copyright "*"; MIT License|"* ]] ||
    fail "linkharvest.exe's version resource names no licence"
fi
if (($#)); then check_version "$version" "$@" "$exe"; fi
echo "zip: $(basename "$zip") holds linkharvest.exe, README.txt, LICENSE.txt and THIRD-PARTY.txt"
