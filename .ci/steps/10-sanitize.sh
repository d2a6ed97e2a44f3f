#!/usr/bin/env bash
# The whole test suite built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-asan/. Any report fails the run: the
# build stops at the first undefined behaviour (-fno-sanitize-recover=all),
# and both sanitizers abort the process, so a tool run by a test dies by a
# signal that no expected exit status matches.
set -euo pipefail
cd "$(dirname "$0")/../.."

# clang, and the sanitizer runtimes of its own version.
can_sanitize() {
  echo 'int main() { return 0; }' |
    clang++ -fsanitize=address,undefined -x c++ - -o /tmp/pindrel-sanitize-probe.$$ 2>/dev/null
  local ok=$?
  rm -f /tmp/pindrel-sanitize-probe.$$
  return $ok
}
if ! command -v clang++ >/dev/null || ! can_sanitize; then
  apt-get update -qq
  command -v clang++ >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang
  if ! can_sanitize; then
    major=$(clang++ -dumpversion | cut -d. -f1)
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "libclang-rt-$major-dev"
  fi
  can_sanitize || { echo "10-sanitize: clang++ cannot build with the sanitizers" >&2; exit 1; }
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
jobs=$(nproc)
CXX=clang++ cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPINDREL_SANITIZE=ON \
  -DPINDREL_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"
