#!/usr/bin/env bash
# `make package_source` (CPack's source generator) makes linkharvest-VERSION.tar.gz holding one
# folder with every file that git tracks and nothing that git ignores: no build tree, no Wine
# prefix, no output of a run. Skipped outside a git checkout.
# Usage: source_test.sh CPACK BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
cpack=$1
build=$2
source=$3
version=$4
skip_without git tar
git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
  echo "SKIP: $source is not a git checkout" >&2
  exit 77
}

"$cpack" --config "$build/CPackSourceConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack exited with $?: $(cat "$work/cpack.log")"
! grep -i -A12 'warning' "$work/cpack.log" || fail "cpack warns"
tarball=$work/out/linkharvest-$version.tar.gz
[ -f "$tarball" ] || fail "no $(basename "$tarball"); cpack made: $(ls "$work/out")"

folder=linkharvest-$version
tar -tzf "$tarball" | grep -v '/$' | LC_ALL=C sort >"$work/packed"
grep -v "^$folder/" "$work/packed" && fail "entries outside $folder/"
sed -i "s|^$folder/||" "$work/packed"
# Tracked files that exist (one deleted in the working tree is not packed).
git -C "$source" ls-files -z | while IFS= read -r -d '' f; do
  [ -e "$source/$f" ] && printf '%s\n' "$f"
done | LC_ALL=C sort >"$work/tracked"
git -C "$source" ls-files -z --others --ignored --exclude-standard | tr '\0' '\n' |
  LC_ALL=C sort >"$work/ignored"

missing=$(LC_ALL=C comm -23 "$work/tracked" "$work/packed")
[ -z "$missing" ] || fail "tracked files missing from the tarball:"$'\n'"$missing"
extra=$(LC_ALL=C comm -12 "$work/ignored" "$work/packed" | head -20)
[ -z "$extra" ] || fail "ignored files in the tarball:"$'\n'"$extra"
grep -q -e '^\.git/' -e '^\.git$' -e '^build' "$work/packed" && fail "version control or build files packed"
echo "source: $(basename "$tarball"), $(wc -l <"$work/packed") files, $(du -h "$tarball" | cut -f1)"
