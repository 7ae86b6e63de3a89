#!/usr/bin/env bash
# The layer check catches an include that points up or sideways, or that names its header so that
# the check cannot place it, with the file and line; the tree as it is passes. Each case is one
# line added to a copy of src/.
# Usage: layers_test.sh SOURCE_ROOT
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/packaging/lib.sh"
source_root=$1
check=$source_root/scripts/check-layers

cp -R "$source_root/src" "$work/src"
"$check" "$work" >/dev/null 2>"$work/err" || fail "the tree as it is fails: $(cat "$work/err")"

# file to change | the line added at its line 3 | what the check must say
cases=(
  'src/scan/scanner.cc|#include "harvest/driver.h"|scan may not include harvest'
  'src/base/wildcard.cc|#include "platform/os_file.h"|base may not include platform'
  'src/scan/block_scanner.h|#include "runtime/text.h"|scan may not include runtime'
  'src/runtime/text.cc|  #  include "harvest/page_harvest.h"|runtime may not include harvest'
  'src/platform/os_find_posix.cc|#include "../harvest/driver.h"|names no header as FOLDER/FILE'
  'src/scan/scanner.cc|#include "short_string.h"|names no header as FOLDER/FILE'
  'src/app/options.cc|#include "tests/fake_os.h"|is in no folder of src/layers'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line said <<<"$c"
  rm -rf "$work/src" && cp -R "$source_root/src" "$work/src"
  sed -i "3i\\$line" "$work/$file"
  if "$check" "$work" >/dev/null 2>"$work/err"; then
    fail "$file with '$line' passes the check"
  fi
  grep -qF "$file:3: " "$work/err" || fail "$file with '$line': no $file:3 in: $(cat "$work/err")"
  grep -qF "$said" "$work/err" || fail "$file with '$line': not '$said' in: $(cat "$work/err")"
done

# An edge that points up in the table itself: base over scan, while scan stands over base.
rm -rf "$work/src" && cp -R "$source_root/src" "$work/src"
sed -i 's/^base$/base scan/' "$work/src/layers"
if "$check" "$work" >/dev/null 2>"$work/err"; then fail "an upward edge in the table passes"; fi
grep -qF "base lists scan, which no line above it names" "$work/err" ||
  fail "the upward edge is not named: $(cat "$work/err")"

# A folder that the table does not know is no layer: its sources fail until it has a line.
rm -rf "$work/src" && cp -R "$source_root/src" "$work/src"
mkdir "$work/src/extra" && printf '#include "base/short_string.h"\n' >"$work/src/extra/x.cc"
if "$check" "$work" >/dev/null 2>"$work/err"; then fail "a folder without a line passes"; fi
grep -qF "src/extra/x.cc: the folder extra has no line in src/layers" "$work/err" ||
  fail "the unknown folder is not named: $(cat "$work/err")"
echo "layer check: ${#cases[@]} bad includes, an upward edge and an unknown folder caught"
