#!/usr/bin/env bash
# Cost per record from 1 to 50 million records of 16/32 bytes: `pindrel`,
# pindrel-build's one file (on threads, from the file) and an 8-shard set
# built by pindrel-build --shards 8, each beside dd's synced copy of the same
# input, interleaved in every run so that all four see the same machine at the
# same moment. Prints the medians, ns a record and ratios to dd, then the
# goals that hang on size: at 50 million records the cost per byte at most
# 1.15 times that at 10 million, for `pindrel` and for pindrel-build.
#
#   bench/curve.sh                     # full run, files in /dev/shm/pindrel-curve
#   bench/curve.sh --smoke             # tiny inputs, a few seconds
#   bench/curve.sh --report            # also writes bench/CURVE.md and bench/curve.png
#
# The largest size holds its input (2.9 GB) and one output (3.6 GB) at once.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/curve.sh [--dir DIR] [--runs N] [--scale F] [--smoke] [--report]
                      [--build-dir DIR] [--no-build]
  --dir DIR        where the inputs and outputs go (default /dev/shm/pindrel-curve)
  --runs N         runs of each command per size (default 3)
  --scale F        multiply every record count by F (default 1)
  --smoke          same as --scale 0.001 --runs 1: checks the harness quickly
  --report         write bench/CURVE.md and bench/curve.png (gnuplot) from the run
  --build-dir DIR  build tree (default build-bench in the source tree)
  --no-build       use the binaries already in the build tree as they are
EOF
}

# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
dir=/dev/shm/pindrel-curve
runs=3
scale=1
build_dir=$root/build-bench
on_smoke() {
  scale=0.001
  [[ -n $runs_given ]] || runs=1
}
parse_options "--dir --runs --scale --smoke --report --build-dir --no-build" "$@"

build_release pindrel pindrel-build pindrel-gen pindrel-measure
pindrel=$build_dir/pindrel
pindrel_build=$build_dir/pindrel-build
gen=$build_dir/bench/pindrel-gen
measure=$build_dir/bench/pindrel-measure
require_built "build it" "$pindrel" "$pindrel_build" "$gen" "$measure"
warn_unless_release
if [[ -n $report ]]; then need_gnuplot; fi

input=$dir/input
db=$dir/out.db
tmp=$dir/out.tmp
set_dir=$dir/set
copy=$dir/copy
cleanup() { rm -rf "$input" "$db" "$tmp" "$copy" "$set_dir"; }
use_dir

GROWTH_GOAL=1.15
sizes=(1000000 2000000 5000000 10000000 20000000 50000000)
tools=(pindrel build set dd)
declare -A walls=()
rows=()
for size in "${sizes[@]}"; do
  n=$(scaled "$size")
  need_room $(($(input_bytes "$n" 16 32) + $(db_bytes "$n" 16 32))) "$n records"
  echo "curve: generating $n records" >&2
  generate "$input" "" "$n" 16 32
  for ((r = 1; r <= runs; r++)); do
    echo "curve: $n records, run $r of $runs" >&2
    rm -f "$db" "$tmp"
    measure_run "$input" /dev/null "$pindrel" "$db" "$tmp"
    walls[$size.pindrel]+="$wall "
    rm -f "$db"
    measure_run /dev/null /dev/null "$pindrel_build" -q "$db" "$input"
    walls[$size.build]+="$wall "
    rm -f "$db"
    measure_run /dev/null /dev/null "$pindrel_build" -q --shards 8 "$set_dir" "$input"
    walls[$size.set]+="$wall "
    rm -rf "$set_dir"
    measure_dd "$input" "$copy"
    walls[$size.dd]+="$wall "
    rm -f "$copy"
  done
  rm -f "$input"
  line="$n"
  for t in "${tools[@]}"; do
    m=$(median_of "${walls[$size.$t]}")
    line+=" $(awk -v m="$m" -v n="$n" 'BEGIN { printf "%.4f %.1f", m, m * 1e9 / n }')"
    if [[ $t != dd ]]; then line+=" $(ratio_median "${walls[$size.$t]}" "${walls[$size.dd]}")"; fi
  done
  rows+=("$line")
done

# 10 million records as 10M: a size's name.
count_name() { awk -v n="$1" 'BEGIN { print (n % 1e6 == 0) ? n / 1e6 "M" : n }'; }

# 10M and 50M: the growth of the cost per byte, each as a ratio to dd.
ratio_of() { ratio_median "${walls[$1.$2]}" "${walls[$1.dd]}"; }
targets=()
for t in pindrel build; do
  name=$t
  [[ $t == pindrel ]] || name=pindrel-build
  targets+=("$(awk -v s="$(ratio_of 10000000 "$t")" -v l="$(ratio_of 50000000 "$t")" \
    -v name="$name" -v goal="$GROWTH_GOAL" -v scale="$scale" 'BEGIN {
      got = s > 0 ? l / s : 0
      verdict = scale != 1 ? "(not judged below scale 1)" : got <= goal ? "met" : "NOT MET"
      printf "target %s, 50M beside 10M, cost per byte at most %.2f times: %.3f (%.2f and %.2f x dd)  %s",
        name, goal, got, l, s, verdict
    }')")
done

header="pindrel build cost per record, 16/32 bytes: commit $(source_commit), $(nproc) CPUs,\
 dir $dir ($(file_system)), $runs runs per command, scale $scale, load $(load_average)"
table() {
  printf '%-6s %9s %7s %6s %9s %7s %6s %9s %7s %6s %9s %7s\n' records "pindrel s" "ns/rec" "x dd" \
    "build s" "ns/rec" "x dd" "set8 s" "ns/rec" "x dd" "dd s" "ns/rec"
  local row fields
  for row in "${rows[@]}"; do
    read -ra fields <<<"$row"
    printf '%-6s %9.3f %7.1f %6.2f %9.3f %7.1f %6.2f %9.3f %7.1f %6.2f %9.3f %7.1f\n' \
      "$(count_name "${fields[0]}")" "${fields[@]:1}"
  done
}
echo "$header"
echo "medians of the runs; ns/rec = seconds over records; x dd = median of the runs' ratios to dd"
table
printf '%s\n' "${targets[@]}"

[[ -n $report ]] || exit 0
data=$(mktemp)
printf '%s\n' "${rows[@]}" >"$data"
chart=$root/bench/curve.png
gnuplot <<EOF || die "gnuplot failed to draw $chart"
set terminal pngcairo size 900,460 font ",10"
set output "$chart"
set title "Build cost per record, 16/32 bytes, tmpfs (medians of $runs runs)"
set xlabel "records"
set ylabel "ns a record"
set logscale x
set xtics ("1M" 1e6, "2M" 2e6, "5M" 5e6, "10M" 1e7, "20M" 2e7, "50M" 5e7)
set key top left
set grid
plot "$data" using 1:3 with linespoints title "pindrel (one thread)", \
     "" using 1:6 with linespoints title "pindrel-build, one file", \
     "" using 1:9 with linespoints title "pindrel-build --shards 8", \
     "" using 1:12 with linespoints title "dd copy of the input"
EOF
rm -f "$data"
{
  echo "# Build cost per record, 1 to 50 million records"
  echo
  echo "Written by \`bench/curve.sh --report\`; rerun it rather than editing."
  echo
  echo '```'
  echo "$header"
  table
  printf '%s\n' "${targets[@]}"
  echo '```'
  echo
  echo "![Cost per record against records](curve.png)"
} >"$root/bench/CURVE.md"
echo "wrote bench/CURVE.md and bench/curve.png" >&2
