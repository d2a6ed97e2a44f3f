# shellcheck shell=bash
# ensure_clang STEP SOURCE FLAGS...: installs clang++, and then the runtimes of
# its own version, until it compiles SOURCE (C++ read from the argument) with
# FLAGS; says so under STEP's name and exits when it cannot.
ensure_clang() {
  local step=$1 source=$2
  shift 2
  local flags=("$@")
  clang_builds() {
    local probe ok
    probe=$(mktemp)
    echo "$source" | clang++ "${flags[@]}" -x c++ - -o "$probe" 2>/dev/null
    ok=$?
    rm -f "$probe"
    return $ok
  }
  if command -v clang++ >/dev/null && clang_builds; then return 0; fi
  apt-get update -qq
  command -v clang++ >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang
  if ! clang_builds; then
    local major
    major=$(clang++ -dumpversion | cut -d. -f1)
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "libclang-rt-$major-dev"
  fi
  clang_builds || { echo "$step: clang++ cannot build with ${flags[*]}" >&2; exit 1; }
}
