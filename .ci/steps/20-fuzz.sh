#!/usr/bin/env bash
# Each libFuzzer target in fuzz/ for a short while from its committed seed
# corpus; a crash, a sanitizer report, a failed check or an input that takes
# over 10 s fails the run, and the input at fault is printed in hex.
# README.md ("Hardening") gives the command for a long run.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${PINDREL_FUZZ_SECONDS:-60}

. .ci/lib/clang.sh
ensure_clang 20-fuzz 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
  -fsanitize=fuzzer,address,undefined

targets=(read_fuzz build_fuzz input_fuzz protocol_fuzz)
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DPINDREL_FUZZ=ON -DPINDREL_BUILD_TESTS=OFF \
  -DPINDREL_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

work=$(mktemp -d)
# The targets' scratch files, on tmpfs where there is one.
scratch=$(mktemp -d -p "$([ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo /tmp)")
trap 'rm -rf "$work" "$scratch"' EXIT
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

# The targets run side by side, each on its own core.
pids=()
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/${t%_fuzz}
  mkdir -p "$work/$t"
  TMPDIR=$scratch build-fuzz/fuzz/$t -max_total_time="$seconds" -timeout=10 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$work/$t-" "$work/$t" "$corpus" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[i]}
  if wait "${pids[i]}"; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$work/$t.log") ($(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$work/$t.log" | tail -1))"
  else
    failed=1
    echo "$t: FAILED" >&2
    tail -n 60 "$work/$t.log" >&2
    for a in "$work/$t-"*; do
      [ -e "$a" ] || continue
      echo "input at fault, $(basename "$a"):" >&2
      od -A d -t x1 "$a" | head -n 40 >&2
    done
  fi
done
exit $failed
