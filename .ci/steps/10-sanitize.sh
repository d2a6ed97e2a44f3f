#!/usr/bin/env bash
# The whole test suite built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-asan/. Any report fails the run: the
# build stops at the first undefined behaviour (-fno-sanitize-recover=all),
# and both sanitizers abort the process, so a tool run by a test dies by a
# signal that no expected exit status matches. LeakSanitizer checks each
# tool's exit the same way; the tests run every build path to its end, sets
# from a pipe and from a file included (BuildToolTest.ASetFromAPipe...).
set -euo pipefail
cd "$(dirname "$0")/../.."

# clang, and the sanitizer runtimes of its own version.
. .ci/lib/clang.sh
ensure_clang 10-sanitize 'int main() { return 0; }' -fsanitize=address,undefined

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
jobs=$(nproc)
CXX=clang++ cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPINDREL_SANITIZE=ON \
  -DPINDREL_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
# Not the README's examples, which build a copy of the tree without the
# sanitizers: the README's test command runs them.
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE readme
