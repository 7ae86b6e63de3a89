#!/usr/bin/env bash
# The manual page renders without a warning, whatis can read its NAME line, it has the sections a
# reader looks for in the order they look (the basics first), and it carries the project's version.
# Usage: manual_test.sh PAGE VERSION
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
page=$1
version=$2
skip_without groff man lexgrog

warnings=$(groff -ww -z -man "$page" 2>&1) || fail "groff exited with $?: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"

rendered=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>"$work/warnings") ||
  fail "man exited with $?: $(cat "$work/warnings")"
[ ! -s "$work/warnings" ] || fail "man warns: $(cat "$work/warnings")"

lexgrog "$page" >/dev/null || fail "whatis cannot read the NAME section"

# The sections in the order a reader scans them: the basics first, the detailed rules after the
# examples.
sections=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES DETAILS "SEE ALSO"
  "REPORTING BUGS")
found=$(grep -E '^[A-Z][A-Z ]*$' <<<"$rendered")
[ "$found" = "$(printf '%s\n' "${sections[@]}")" ] ||
  fail "the sections are not ${sections[*]}, in this order:"$'\n'"$found"
# DESCRIPTION says what the tool does in one paragraph.
description=$(sed -n '/^DESCRIPTION$/,/^OPTIONS$/p' <<<"$rendered" | sed '1d;$d;/^$/d')
[ "$(sed -n '/^DESCRIPTION$/,/^OPTIONS$/p' <<<"$rendered" | sed '1d;$d' | grep -c '^$')" -le 1 ] ||
  fail "DESCRIPTION is more than one paragraph:"$'\n'"$description"
# The tools that the README compares the program with, and those its recipes use.
see_also=$(sed -n '/^SEE ALSO$/,$p' <<<"$rendered")
for tool in 'find(1)' 'grep(1)' 'python3(1)' 'rg(1)' 'sort(1)'; do
  grep -qF "$tool" <<<"$see_also" || fail "SEE ALSO does not name $tool"
done

header=$(grep -m1 '^\.TH ' "$page")
[[ $header == *"\"linkharvest $version\""* ]] ||
  fail "the .TH line does not name version $version (the project version in CMakeLists.txt): $header"
echo "manual: no warnings, version $version"
