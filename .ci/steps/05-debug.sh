#!/usr/bin/env bash
# The whole test suite built in Debug (-O0, assertions on) with g++ and with
# clang++, warnings as errors: what only an unoptimised build shows, such as
# template instances the optimiser would have inlined away.
set -euo pipefail
cd "$(dirname "$0")/../.."

. .ci/lib/clang.sh
ensure_clang 05-debug 'int main() { return 0; }'

jobs=$(nproc)
for compiler in g++ clang++; do
  build=build-debug-$compiler
  echo "--- Debug, $compiler"
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Debug \
    -DPINDREL_WERROR=ON >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  # Not the README's examples, which build a copy of the tree with the
  # default compiler: the README's test command runs them.
  ctest --test-dir "$build" -j"$jobs" -LE readme --output-on-failure | tail -n 3
done
