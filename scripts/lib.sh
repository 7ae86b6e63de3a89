# shellcheck shell=bash
# Shared by the scripts: installs Debian packages that are missing, with sudo when not root.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -q >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >&2
}

# Whether LeakSanitizer works here: it stops the process's threads with ptrace, which some
# containers forbid. Needs clang++-14.
leak_detection_works() {
  local dir rc=0
  dir=$(mktemp -d)
  printf 'int main() { return 0; }\n' >"$dir/probe.cc"
  clang++-14 -fsanitize=address "$dir/probe.cc" -o "$dir/probe" &&
    ASAN_OPTIONS=detect_leaks=1 "$dir/probe" >/dev/null 2>&1 || rc=1
  rm -rf "$dir"
  return "$rc"
}
