#!/usr/bin/env bash
# Set build benchmark: 50 million records of 16-byte keys and 32-byte data,
# built as one file by `pindrel`, as sets of 1, 2, 4, 8 and 16 shards by
# `pindrel-build --shards` (jobs by default), as 8 shards with 1 to all jobs,
# and copied by `dd bs=1M conv=fsync`. Prints one line per case: the median
# seconds, the speed-up over `pindrel` and the time beside dd's copy (each the
# median of the ratios taken within each round, so that both sides see the
# same machine), and the peak resident memory beside the budget of 20 bytes
# per record plus 64 MiB.
#
#   bench/set_build.sh                 # files in /dev/shm/pindrel-sets (tmpfs)
#   bench/set_build.sh --report        # also writes bench/SETS.md and bench/sets.png
#   bench/set_build.sh --smoke         # tiny sizes, a few seconds (CTest runs this)
#
# A round runs every case once, in turn; each run starts with no output of an
# earlier one, removed outside the timing. The machine's load average is
# printed before and after: on a shared machine, quote ratios, not seconds.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/set_build.sh [--dir DIR] [--runs N] [--scale F] [--smoke] [--report]
                          [--build-dir DIR] [--no-build]
  --dir DIR        where the input and outputs go (default /dev/shm/pindrel-sets)
  --runs N         rounds of every case (default 5)
  --scale F        multiply the record count by F (default 1: 50 million)
  --smoke          same as --scale 0.0002 --runs 2: checks the harness quickly
  --report         write bench/SETS.md and bench/sets.png (gnuplot) from the run
  --build-dir DIR  build tree (default build-bench in the source tree); it is
                   configured as Release and built first
  --no-build       use the binaries already in the build tree as they are
EOF
}

# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
dir=/dev/shm/pindrel-sets
runs=5
scale=1
build_dir=$root/build-bench
on_smoke() {
  scale=0.0002
  [[ -n $runs_given ]] || runs=2
}
parse_options "--dir --runs --scale --smoke --report --build-dir --no-build" "$@"

# --- build ---------------------------------------------------------------

build_release pindrel pindrel-build pindrel-gen pindrel-measure
pindrel=$build_dir/pindrel
pindrel_build=$build_dir/pindrel-build
gen=$build_dir/bench/pindrel-gen
measure=$build_dir/bench/pindrel-measure
require_built "build it" "$pindrel" "$pindrel_build" "$gen" "$measure"
command -v dd >/dev/null || die "dd is not installed"
if [[ -n $report ]]; then need_gnuplot; fi

# --- files ---------------------------------------------------------------

input=$dir/input
db=$dir/one.db
set=$dir/set
copy=$dir/copy
data=$(mktemp)

cleanup() {
  rm -rf "$input" "$db" "$db.tmp" "$set" "$copy" "$data"
}
use_dir

records=$(scaled 50000000)
input_bytes=$(input_bytes "$records" 16 32)
db_bytes=$(db_bytes "$records" 16 32)
# The input, one output at a time, and the pages the kernel holds meanwhile.
need_room $((input_bytes + db_bytes + db_bytes / 8)) "the input and one output"

cores=$(nproc)
load_before=$(load_average)
echo "generating $records records" >&2
generate "$input" "" "$records" 16 32

# --- cases ---------------------------------------------------------------

# name, shards (0: one file by pindrel; -1: dd's copy), jobs (0: the default)
cases=(
  "pindrel, one file" 0 0
  "1 shard" 1 0
  "2 shards" 2 0
  "4 shards" 4 0
  "8 shards" 8 0
  "16 shards" 16 0
  "8 shards, 1 job" 8 1
  "8 shards, 2 jobs" 8 2
  "8 shards, 4 jobs" 8 4
  "8 shards, 8 jobs" 8 8
  "8 shards, $((cores - 1)) jobs" 8 $((cores - 1))
  "dd copy" -1 0
)
n_cases=$((${#cases[@]} / 3))

# One run of case c: sets `wall` and `rss_kib`.
run_case() {
  local shards=${cases[$1 * 3 + 1]} jobs=${cases[$1 * 3 + 2]}
  rm -rf "$db" "$db.tmp" "$set" "$copy"
  if ((shards == 0)); then
    measure_run "$input" /dev/null "$pindrel" "$db" "$db.tmp"
    [[ $(stat -c %s "$db") == "$db_bytes" ]] || die "pindrel wrote a database of unexpected size"
  elif ((shards < 0)); then
    measure_dd "$input" "$copy"
  else
    local job_args=()
    ((jobs == 0)) || job_args=(--jobs "$jobs")
    measure_run /dev/null /dev/null "$pindrel_build" --quiet --shards "$shards" "${job_args[@]}" \
      --keep 1 "$set" "$input"
    local total
    total=$(awk '$1 == "shard" { s += $4 } END { printf "%.0f", s }' "$set/CURRENT/MANIFEST")
    ((total == db_bytes + 2048 * (shards - 1))) || die "the set of $shards shards holds $total bytes"
  fi
}

declare -A walls=() peaks=()
for ((r = 1; r <= runs; r++)); do
  echo "round $r of $runs" >&2
  for ((c = 0; c < n_cases; c++)); do
    run_case "$c"
    walls[$c]+="$wall "
    raise_peak "peaks[$c]"
  done
done
load_after=$(load_average)

# The median of the ratios of case a's runs to case b's, round by round.
ratio() { ratio_median "${walls[$1]}" "${walls[$2]}"; }

dd_case=$((n_cases - 1))
budget_mib=$(awk -v n="$records" 'BEGIN { printf "%.0f", (20 * n + 64 * 1048576) / 1048576 }')
{
  printf '%-20s %6s %5s %9s %9s %8s %9s %8s\n' case shards jobs median_s speed_up vs_dd peak_MiB budget
  for ((c = 0; c < n_cases; c++)); do
    m=$(median_of "${walls[$c]}")
    speed_up=$(awk -v r="$(ratio 0 "$c")" 'BEGIN { printf "%.2f", r }')
    vs_dd=$(awk -v r="$(ratio "$c" "$dd_case")" 'BEGIN { printf "%.2f", r }')
    printf '%-20s %6s %5s %9.3f %9s %8s %9.0f %8s\n' "${cases[c * 3]}" "${cases[c * 3 + 1]}" \
      "${cases[c * 3 + 2]}" "$m" "$speed_up" "$vs_dd" "$(awk -v k="${peaks[$c]}" 'BEGIN { print k / 1024 }')" \
      "$budget_mib"
  done
} >"$data"
echo "# $records records of 16/32 bytes ($((input_bytes / 1000000)) MB) in $dir, $runs rounds;" \
  "$cores processors; load average $load_before before, $load_after after"
echo "# jobs 0: the default (one per shard, at least 4, at most one per processor less one);" \
  "shards 0: pindrel, -1: dd"
cat "$data"

# --- report --------------------------------------------------------------

if [[ -n $report ]]; then
  out=$root/bench/SETS.md
  chart=$root/bench/sets.png
  plot=$(mktemp)
  # Fields from the end of a row: shards, jobs, median, speed-up, vs dd, peak,
  # budget; the case's name has spaces. The sweep of shards takes the default
  # jobs, the sweep of jobs 8 shards.
  awk 'NR > 1 && $(NF - 6) > 0 && $(NF - 5) == 0 { print $(NF - 6), $(NF - 4), $(NF - 3) }' \
    "$data" >"$plot.shards"
  awk 'NR > 1 && $(NF - 6) == 8 && $(NF - 5) > 0 { print $(NF - 5), $(NF - 4), $(NF - 3) }' \
    "$data" | sort -n >"$plot.jobs"
  one_file=$(awk 'NR == 2 { print $(NF - 4) }' "$data")
  dd_time=$(awk '$(NF - 6) == -1 { print $(NF - 4) }' "$data")
  gnuplot <<EOF || die "gnuplot failed"
set terminal pngcairo size 1100,460 font ",10"
set output "$chart"
set multiplot layout 1,2 title "$records records of 16/32 bytes on tmpfs, medians of $runs rounds ($cores processors)"
set grid
set key below horizontal
set logscale x 2
set xlabel "shards (jobs: the default)"
set ylabel "seconds"
set y2label "speed-up over one file"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
plot "$plot.shards" using 1:2 with linespoints lw 2 title "set build", \
     $one_file with lines dt 2 title "pindrel, one file", \
     $dd_time with lines dt 3 title "dd copy", \
     "$plot.shards" using 1:3 axes x1y2 with linespoints lw 2 title "speed-up"
set xlabel "jobs (8 shards)"
plot "$plot.jobs" using 1:2 with linespoints lw 2 title "set build", \
     $one_file with lines dt 2 title "pindrel, one file", \
     $dd_time with lines dt 3 title "dd copy", \
     "$plot.jobs" using 1:3 axes x1y2 with linespoints lw 2 title "speed-up"
unset multiplot
EOF
  rm -f "$plot" "$plot.shards" "$plot.jobs"
  {
    echo "# Building sets"
    echo
    echo "\`bench/set_build.sh --report\` wrote this on $(date -u +%Y-%m-%d): $records records of"
    echo "16-byte keys and 32-byte data ($((input_bytes / 1000000)) MB of record syntax, generated"
    echo "by \`pindrel-gen\`) in $dir, built as one file by \`pindrel\`, as sets by"
    echo "\`pindrel-build --shards N\` (each run committing a new version: every shard and"
    echo "the manifest on stable storage, \`CURRENT\` switched), and copied by"
    echo "\`dd bs=1M conv=fsync\`. $runs rounds, each running every case once in turn, every"
    echo "run starting with no earlier output; the speed-up and the time beside dd's"
    echo "copy are medians of the ratios within each round. $cores processors, shared:"
    echo "load average $load_before before the run and $load_after after it."
    echo
    echo "| case | shards | jobs | median s | speed-up over one file | time / dd's | peak MiB | budget MiB |"
    echo "|---|---|---|---|---|---|---|---|"
    awk 'NR > 1 { n = NF; name = $1; for (i = 2; i <= n - 7; i++) name = name " " $i
      printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", name, $(n - 6), $(n - 5), $(n - 4),
        $(n - 3), $(n - 2), $(n - 1), $n }' "$data"
    echo
    echo "jobs 0 is the default: one worker per shard, at least 4 and at most one per"
    echo "processor less one (the parser's). shards 0 is \`pindrel\`, -1 dd. The budget is 20 bytes"
    echo "per record plus 64 MiB."
    echo
    echo "![Build time and speed-up against shards and jobs](sets.png)"
  } >"$out"
  echo "wrote $out and $chart" >&2
fi
