#!/usr/bin/env bash
# The manual pages: no warning from mandoc's linter nor from groff, and each
# tool's page quotes the usage line that the tool itself prints.
set -euo pipefail

fail() {
  echo "32-manpages: $*" >&2
  exit 1
}

need=()
command -v mandoc >/dev/null || need+=(mandoc)
command -v groff >/dev/null || need+=(groff-base)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

pages=(man/*.1 man/*.5)
mandoc -T lint -W warning "${pages[@]}" || fail "mandoc -T lint warns (above)"
for page in "${pages[@]}"; do
  out=$(groff -ww -z -mandoc "$page" 2>&1)
  [ -z "$out" ] || fail "groff warns about $page: $out"
done

# The tools of 05-debug's g++ tree where that step has built them, else a
# tree of the tools alone.
tools=(pindrel pindrel-build pindrel-set pindrel-get pindrel-dump pindrel-stats pindrel-verify
  pindrel-serve pindrel-cluster)
build=build-debug-g++
if [ ! -x "$build/pindrel-cluster" ]; then
  build=build-ci-man
  out=$(cmake -S . -B "$build" -DPINDREL_BUILD_TESTS=OFF 2>&1 &&
    cmake --build "$build" -j"$(nproc)" --target "${tools[@]}" 2>&1) || { printf '%s\n' "$out" >&2; fail "build failed"; }
fi
for tool in "${tools[@]}"; do
  usage=$("$build/$tool" 2>&1 </dev/null) && fail "$tool without operands exits 0"
  grep -qF ".It \"$usage\"" "man/$tool.1" || fail "man/$tool.1 does not quote the usage line '$usage'"
done
echo "${#pages[@]} pages lint clean and quote their tools' usage lines"
