#!/usr/bin/env bash
# Build benchmark: times `pindrel out.db out.tmp < input` against
# `dd if=input of=copy bs=1M conv=fsync`, the cost of merely copying the same
# bytes to stable storage, and pindrel-build's one file (on threads, from the
# same file) beside both, and prints a table of medians and ratios; then
# pindrel-build on the same pairs as records, TSV and CSV against pindrel.
#
#   bench/run.sh                       # full run, files in /dev/shm/pindrel-bench
#   bench/run.sh --dir /var/tmp/pb     # the same on an ordinary disk
#   bench/run.sh --smoke               # tiny inputs, a few seconds
#   bench/run.sh --growth              # also 50 million records beside 10 million
#
# The two commands run interleaved, pindrel then dd, RUNS times per case, so
# that both see the same machine at the same moment. With --growth, 10 and 50
# million records of 16/32 bytes run interleaved in the same way: the cost per
# input byte at 50 million beside that at 10 million, each as a ratio to dd's
# copy of its own input, and the peak memory a record. Inputs come from
# pindrel-gen and are the same on every run and every machine. Then random
# lookups through the library on 10 million records, with what the memory
# system allows beside them (pindrel-latency), and one line per lookup target:
# its goal, the figure and how far the figure is from that bound.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/run.sh [--dir DIR] [--runs N] [--scale F] [--smoke] [--growth]
                    [--build-dir DIR] [--no-build]
  --dir DIR        where the inputs and outputs go (default /dev/shm/pindrel-bench)
  --runs N         runs of each command per case (default 5)
  --scale F        multiply every record count by F (default 1)
  --smoke          same as --scale 0.001 --runs 3: checks the harness quickly
  --growth         also time 50 million records beside 10 million (some 3 GB
                   of input and 10 GB of room in DIR, a few minutes)
  --build-dir DIR  build tree (default build-bench in the source tree); it is
                   configured as Release with the benchmarks and built first
  --no-build       use the binaries already in the build tree as they are
EOF
}

# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
dir=/dev/shm/pindrel-bench
runs=5
scale=1
build_dir=$root/build-bench
on_smoke() {
  scale=0.001
  [[ -n $runs_given ]] || runs=3
}
parse_options "--dir --runs --scale --smoke --growth --build-dir --no-build" "$@"

# --- build ---------------------------------------------------------------

build_release pindrel pindrel-build pindrel-get pindrel-gen pindrel-measure pindrel-lookup pindrel-latency
pindrel=$build_dir/pindrel
pindrel_build=$build_dir/pindrel-build
gen=$build_dir/bench/pindrel-gen
measure=$build_dir/bench/pindrel-measure
lookup=$build_dir/bench/pindrel-lookup
get=$build_dir/pindrel-get
latency=$build_dir/bench/pindrel-latency
require_built "build it" "$pindrel" "$pindrel_build" "$gen" "$measure" "$lookup" "$get" "$latency"
warn_unless_release
command -v dd >/dev/null || die "dd is not installed"

# --- files ---------------------------------------------------------------

input=$dir/input
db=$dir/out.db
tmp=$dir/out.tmp
copy=$dir/copy
keys=$dir/keys
answers=$dir/answers

cleanup() {
  rm -f "$input" "$input.large" "$db" "$tmp" "$copy" "$input.tsv" "$input.csv" "$keys" "$answers"
}
use_dir

# 10000000 as 10M: a data set's name.
count_name() { awk -v n="$1" 'BEGIN { print (n % 1e6 == 0) ? n / 1e6 "M" : n }'; }

# The verdict on a target, for the awk programs that print one: `got` beside
# `goal`, the most it may be (the least, when `least`); the figures of a
# scaled run are printed but not judged.
VERDICT_AWK='function verdict(got, goal, least) {
  return scale != 1 ? "(not judged below scale 1)" : (least ? got >= goal : got <= goal) ? "met" : "NOT MET"
}'

# --- cases ---------------------------------------------------------------

# name, records, key bytes, data bytes, distinct keys (0: all distinct), and
# the build targets: the most pindrel may take as a multiple of dd's time,
# the most user time it may take a record, in ns, and the most pindrel-build
# (its one file on threads, from the same file) may take as a multiple of
# dd's time (0: no target)
cases=(
  "10M x 16/32" 10000000 16 32 0 1.50 25 1.35
  "1M x 16/1000" 1000000 16 1000 0 1.05 0 1.10
  "1M x 16/32, 1000 keys" 1000000 16 32 1000 0 0 0
)

rows=() target_rows=()
for ((c = 0; c < ${#cases[@]}; c += 8)); do
  name=${cases[c]}
  records=$(scaled "${cases[c + 1]}")
  key=${cases[c + 2]}
  data=${cases[c + 3]}
  distinct=${cases[c + 4]}
  ratio_goal=${cases[c + 5]}
  user_goal=${cases[c + 6]}
  build_goal=${cases[c + 7]}
  if ((distinct > 0)); then distinct=$(scaled "$distinct"); fi

  input_bytes=$(input_bytes "$records" "$key" "$data")
  db_bytes=$(db_bytes "$records" "$key" "$data")
  need_room $((input_bytes + 2 * db_bytes)) "case '$name'"

  echo "$name: generating $records records" >&2
  gen_args=("$records" "$key" "$data")
  if ((distinct > 0)); then gen_args+=("$distinct"); fi
  generate "$input" "case '$name'" "${gen_args[@]}"

  p_walls=() p_users=() d_walls=() b_walls=() rss_max=0
  for ((r = 1; r <= runs; r++)); do
    echo "$name: run $r of $runs" >&2
    rm -f "$db" "$tmp"
    measure_run "$input" /dev/null "$pindrel" "$db" "$tmp"
    p_walls+=("$wall")
    p_users+=("$user")
    raise_peak rss_max
    [[ $(stat -c %s "$db") == "$db_bytes" ]] || die "pindrel wrote a database of unexpected size"
    mv "$db" "$db.pindrel"
    measure_run /dev/null /dev/null "$pindrel_build" -q "$db" "$input"
    b_walls+=("$wall")
    cmp -s "$db" "$db.pindrel" || die "pindrel-build wrote other bytes than pindrel"
    rm -f "$db" "$db.pindrel"

    rm -f "$copy"
    measure_dd "$input" "$copy"
    d_walls+=("$wall")
    [[ $(stat -c %s "$copy") == "$input_bytes" ]] || die "dd wrote a copy of unexpected size"
  done
  rm -f "$input" "$db" "$tmp" "$copy"

  b_med=$(median "${b_walls[@]}")
  p_med=$(median "${p_walls[@]}")
  d_med=$(median "${d_walls[@]}")
  u_med=$(median "${p_users[@]}")
  # One line per target: its goal, the figure and whether it is met; figures
  # of a scaled run are printed but not judged.
  if [[ $ratio_goal != 0 ]]; then
    target_rows+=("$(awk -v name="$name" -v goal="$ratio_goal" -v p="$p_med" -v d="$d_med" \
      -v scale="$scale" "$VERDICT_AWK"'BEGIN {
        got = d > 0 ? p / d : 0
        printf "target %s, at most %.2f x dd: %.2f  %s", name, goal, got, verdict(got, goal)
      }')")
  fi
  if [[ $build_goal != 0 ]]; then
    target_rows+=("$(awk -v name="$name" -v goal="$build_goal" -v b="$b_med" -v d="$d_med" \
      -v scale="$scale" "$VERDICT_AWK"'BEGIN {
        got = d > 0 ? b / d : 0
        printf "target %s, pindrel-build at most %.2f x dd: %.2f  %s", name, goal, got, verdict(got, goal)
      }')")
  fi
  if [[ $user_goal != 0 ]]; then
    target_rows+=("$(awk -v name="$name" -v goal="$user_goal" -v u="$u_med" -v n="$records" \
      -v scale="$scale" "$VERDICT_AWK"'BEGIN {
        got = u * 1e9 / n
        printf "target %s, user time at most %.1f ns a record: %.1f  %s", name, goal, got, verdict(got, goal)
      }')")
  fi
  rows+=("$(awk -v name="$name" -v n="$records" -v bytes="$input_bytes" -v p="$p_med" \
    -v d="$d_med" -v rss="$rss_max" 'BEGIN {
      mb = bytes / 1e6
      budget = (8 * n + 32 * 1048576) / 1048576
      printf "%-22s %10d %9.1f %10.3f %9.3f %6.2f %8.0f %11.0f %8.1f %8.1f", name, n, mb, p, d,
        (d > 0 ? p / d : 0), (p > 0 ? mb / p : 0), (p > 0 ? n / p : 0), rss / 1024, budget
    }')")
done

# --- growth ----------------------------------------------------------------

# 10 and 50 million records of 16/32 bytes, pindrel, pindrel-build and dd on
# each in every run: the cost per input byte should not grow with the input, and the memory
# should grow by 8 bytes a record (the index entry) and a little: the scratch
# for the largest table, 16 bytes for each record of the fullest of 256
# buckets (1/16 byte a record), and about 1% of the entries for the headers
# and page ends of their groups.
GROWTH_GOAL=1.15
MEMORY_GOAL=8.25
growth_rows=()
if [[ -n $growth ]]; then
  small=$(scaled 10000000)
  large=$(scaled 50000000)
  # Both inputs, then the larger one's database and copy.
  need_room $(($(input_bytes "$small" 16 32) + 2 * $(input_bytes "$large" 16 32) + \
    $(db_bytes "$large" 16 32))) "the growth case"
  echo "growth: generating $small and $large records" >&2
  generate "$input" "" "$small" 16 32
  generate "$input.large" "" "$large" 16 32
  declare -A g_walls=() g_dd=() g_build=() g_rss=([small]=0 [large]=0)
  for ((r = 1; r <= runs; r++)); do
    echo "growth: run $r of $runs" >&2
    for size in small large; do
      g_input=$input
      [[ $size == small ]] || g_input=$input.large
      rm -f "$db" "$tmp"
      measure_run "$g_input" /dev/null "$pindrel" "$db" "$tmp"
      g_walls[$size]+="$wall "
      raise_peak "g_rss[$size]"
      rm -f "$db" "$tmp"
      measure_run /dev/null /dev/null "$pindrel_build" -q "$db" "$g_input"
      g_build[$size]+="$wall "
      rm -f "$db" "$tmp" "$copy"
      measure_dd "$g_input" "$copy"
      rm -f "$copy"
      g_dd[$size]+="$wall "
    done
  done
  rm -f "$input" "$input.large"
  # growth_row WHO SMALL LARGE: the growth target of the tool whose walls at
  # each size are SMALL and LARGE, each beside dd's; WHO names it ("" for pindrel).
  growth_row() {
    awk -v s="$(ratio_median "$2" "${g_dd[small]}")" -v l="$(ratio_median "$3" "${g_dd[large]}")" \
      -v sw="$(median_of "$2")" -v lw="$(median_of "$3")" -v who="$1" \
      -v ns="$(count_name "$small")" -v nl="$(count_name "$large")" -v goal="$GROWTH_GOAL" \
      -v scale="$scale" "$VERDICT_AWK"'BEGIN {
        got = s > 0 ? l / s : 0
        printf "target %s%s x 16/32 beside %s, cost per byte at most %.2f times: %.3f" \
          " (%.3f s, %.2f x dd; %.3f s, %.2f x dd)  %s", who, nl, ns, goal, got, lw, l, sw, s,
          verdict(got, goal)
      }'
  }
  growth_rows+=("$(growth_row "" "${g_walls[small]}" "${g_walls[large]}")")
  growth_rows+=("$(growth_row "pindrel-build " "${g_build[small]}" "${g_build[large]}")")
  growth_rows+=("$(awk -v rs="${g_rss[small]}" -v rl="${g_rss[large]}" -v ns="$small" \
    -v nl="$large" -v sn="$(count_name "$small")" -v ln="$(count_name "$large")" \
    -v goal="$MEMORY_GOAL" -v scale="$scale" "$VERDICT_AWK"'BEGIN {
      got = (rl - rs) * 1024 / (nl - ns)
      printf "target peak memory, at most %.2f bytes a record more: %.2f from %s to %s" \
        " (peak %.1f and %.1f MiB: %.2f and %.2f bytes a record)  %s", goal, got, sn, ln,
        rs / 1024, rl / 1024, rs * 1024 / ns, rl * 1024 / nl, verdict(got, goal)
    }')")
fi

# --- pindrel-build ---------------------------------------------------------

# The pairs of the first case as records, TSV and CSV: pindrel-build on each,
# and pindrel on the records, interleaved in every run. The targets are the
# most each may take, as a multiple of pindrel's time.
records=$(scaled 10000000)
record_bytes=$(input_bytes "$records" 16 32)
line_bytes=$((records * (16 + 1 + 32 + 1)))
need_room $((record_bytes + 2 * line_bytes + $(db_bytes "$records" 16 32))) "the pindrel-build case"
echo "pindrel-build: generating $records records as records, TSV and CSV" >&2
generate "$input" "" "$records" 16 32
"$gen" --tsv "$records" 16 32 >"$input.tsv" || die "pindrel-gen --tsv failed"
"$gen" --csv "$records" 16 32 >"$input.csv" || die "pindrel-gen --csv failed"
formats=(records tsv csv)
declare -A build_walls=() build_files=([records]=$input [tsv]=$input.tsv [csv]=$input.csv)
declare -A build_flags=([records]="" [tsv]=--tsv [csv]=--csv) targets=([records]=1.1 [tsv]=1.3 [csv]=1.5)
p_walls=()
for ((r = 1; r <= runs; r++)); do
  echo "pindrel-build: run $r of $runs" >&2
  rm -f "$db" "$tmp"
  measure_run "$input" /dev/null "$pindrel" "$db" "$tmp"
  p_walls+=("$wall")
  want_size=$(stat -c %s "$db")
  for f in "${formats[@]}"; do
    rm -f "$db"
    # shellcheck disable=SC2086 # no flag for records
    measure_run "${build_files[$f]}" /dev/null "$pindrel_build" ${build_flags[$f]} "$db"
    build_walls[$f]+="$wall "
    [[ $(stat -c %s "$db") == "$want_size" ]] || die "pindrel-build $f wrote a database of another size"
  done
done
rm -f "$input" "$input.tsv" "$input.csv" "$db"
p_med=$(median "${p_walls[@]}")
build_rows=()
for f in "${formats[@]}"; do
  b_med=$(median_of "${build_walls[$f]}")
  bytes=$record_bytes
  [[ $f == records ]] || bytes=$line_bytes
  build_rows+=("$(awk -v f="$f" -v n="$records" -v bytes="$bytes" -v b="$b_med" -v p="$p_med" \
    -v t="${targets[$f]}" 'BEGIN {
      printf "%-22s %10d %9.1f %10.3f %10.3f %6.2f %7.1f", "16/32, " f, n, bytes / 1e6, b, p,
        (p > 0 ? b / p : 0), t
    }')")
done

# --- lookups -------------------------------------------------------------

# Random lookups through the library, single thread, the file in the page
# cache: keys present in it and keys absent from it, on the data set of the
# lookup targets. Beside them, what the memory system allows: pindrel-latency
# on a region of the file's size.
lookup_records=$(scaled 10000000)
lookup_queries=$(scaled 5000000)
lookup_name="$(count_name "$lookup_records") x 16/32"
lookup_bytes=$(db_bytes "$lookup_records" 16 32)
lookup_mib=$((lookup_bytes >> 20 > 2 ? lookup_bytes >> 20 : 2))
need_room $((lookup_bytes + lookup_records * 58)) "the lookup case"
echo "lookups: building $lookup_records records" >&2
"$gen" "$lookup_records" 16 32 | "$pindrel" "$db" "$tmp" || die "unable to build the lookup database"
echo "lookups: the memory system's limits" >&2
memory=$("$latency" "$lookup_mib" | tail -n 1) || die "pindrel-latency failed"
# The file mapped, as Database::open does by default, and loaded into memory,
# one process of each per run, in turn: this machine's rate of single lookups
# moves by up to two times from one few seconds to the next, so the runs are
# spread over the whole time rather than taken in one process.
lookup_kinds=(present_per_s absent_per_s batch_present_per_s batch_absent_per_s)
declare -A lookup_runs=() lookup_figure=()
for ((r = 1; r <= runs; r++)); do
  for mode in mapped loaded; do
    flags=()
    if [[ $mode == loaded ]]; then flags=(--load); fi
    echo "lookups: $mode, run $r of $runs" >&2
    line=$("$lookup" "${flags[@]}" "$db" "$lookup_queries" 1) || die "pindrel-lookup failed"
    for name in "${lookup_kinds[@]}"; do lookup_runs[$mode.$name]+=" $(field "$name" "$line")"; done
  done
done
lookup_rows=()
for mode in mapped loaded; do
  figures=()
  for name in "${lookup_kinds[@]}"; do
    lookup_figure[$mode.$name]=$(median_of "${lookup_runs[$mode.$name]}")
    figures+=("${lookup_figure[$mode.$name]}")
  done
  lookup_rows+=("$(printf '%-22s %10d %10d %12.0f %12.0f %12.0f %12.0f' "$lookup_name, $mode" \
    "$lookup_records" "$lookup_queries" "${figures[@]}")")
done
rm -f "$db"

# The lookup targets: the call, the mode, the figure, the goal in M/s and the
# bound the memory system sets. get_many keeps many keys in flight, two
# dependent loads each: half the peak loads per second. get() takes one key
# at a time: two latencies each, unless the core overlaps one key with the next.
small_ns=$(field small_pages_ns "$memory")
huge_ns=$(field huge_pages_ns "$memory")
small_peak=$(field small_pages_peak_loads_per_s "$memory")
huge_peak=$(field huge_pages_peak_loads_per_s "$memory")
lookup_targets=(
  "get_many, present keys" loaded batch_present_per_s 8.0 "$(awk -v p="$huge_peak" 'BEGIN { print p / 2 }')"
  "get_many, present keys" mapped batch_present_per_s 5.0 "$(awk -v p="$small_peak" 'BEGIN { print p / 2 }')"
  "get(), present keys" loaded present_per_s 2.5 "$(awk -v ns="$huge_ns" 'BEGIN { print 1e9 / (2 * ns) }')"
)
lookup_target_rows=()
for ((t = 0; t < ${#lookup_targets[@]}; t += 5)); do
  got=${lookup_figure[${lookup_targets[t + 1]}.${lookup_targets[t + 2]}]}
  lookup_target_rows+=("$(awk -v what="${lookup_targets[t]}" -v mode="${lookup_targets[t + 1]}" -v got="$got" \
    -v goal="${lookup_targets[t + 3]}" -v bound="${lookup_targets[t + 4]}" -v scale="$scale" \
    -v runs="${lookup_runs[${lookup_targets[t + 1]}.${lookup_targets[t + 2]}]}" "$VERDICT_AWK"'BEGIN {
      n = split(runs, v, " ")
      lo = hi = v[1]
      for (i = 2; i <= n; i++) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
      printf "target %s, %s %.1f M/s: %.2f M/s (runs %.2f to %.2f)  %s; %s %.1f M/s, %.2f of it",
        what, mode, goal, got / 1e6, lo / 1e6, hi / 1e6, verdict(got / 1e6, goal, 1),
        what ~ /get_many/ ? "memory limit" : "two latencies", bound / 1e6, got / bound
    }')")
done

# --- many keys from a file -----------------------------------------------

# pindrel-get --keys end to end, as a script would run it: the process reads a
# file of keys, looks them up in batches and writes an answer for each to a
# file (the time includes the sh that checks its exit status). The database
# has the first build case's records; the keys are a random sample of its own
# and as many absent ones, shuffled together. Key numbers from `records` on
# are absent: pindrel-gen gives distinct numbers distinct keys.
get_records=$(scaled 10000000)
get_queries=$(scaled 1000000)
get_present=$((get_queries / 2))
need_room $(($(input_bytes "$get_records" 16 32) + $(db_bytes "$get_records" 16 32) + get_queries * 60)) \
  "the batch lookup case"
echo "batch get: building $get_records records, sampling $get_queries keys" >&2
generate "$input" "the batch lookup case" "$get_records" 16 32
"$pindrel" "$db" "$tmp" <"$input" || die "unable to build the batch lookup database"
# shuf draws from a fixed stream of bytes: the same sample on every run.
sample() { shuf -n "$1" --random-source=<(yes); }
{
  sed -n "1,${get_records}p" "$input" | cut -c8-23 | sample "$get_present"
  "$gen" $((2 * get_records)) 16 0 | sed -n "$((get_records + 1)),$((2 * get_records))p" |
    cut -c7-22 | sample $((get_queries - get_present))
} | sample "$get_queries" >"$keys"
rm -f "$input"
[[ $(wc -l <"$keys") == "$get_queries" ]] || die "the batch lookup keys are not $get_queries lines"
get_walls=()
for ((r = 1; r <= runs; r++)); do
  echo "batch get: run $r of $runs" >&2
  # Exit 100: some keys are absent, as they should be.
  measure_run /dev/null "$answers" sh -c '"$@"; [ $? = 100 ]' sh "$get" --keys "$keys" "$db"
  get_walls+=("$wall")
done
[[ $(wc -l <"$answers") == "$get_queries" ]] || die "pindrel-get --keys gave other than one answer per key"
[[ $(grep -c $'\t' "$answers") == "$get_present" ]] || die "pindrel-get --keys found other than the present keys"
get_median=$(median "${get_walls[@]}")
get_row=$(awk -v n="$get_records" -v q="$get_queries" -v s="$get_median" \
  'BEGIN { printf "%-22s %10d %10d %10.3f %12.0f", "10M x 16/32, half absent", n, q, s, (s > 0 ? q / s : 0) }')
rm -f "$db" "$keys" "$answers"

# --- report --------------------------------------------------------------

echo "pindrel build benchmark: commit $(source_commit), $(nproc) CPUs, dir $dir ($(file_system))," \
  "$runs runs per command, scale $scale"
echo "times are medians of the runs; ratio = pindrel / dd; MB = 10^6 bytes;" \
  "RSS = pindrel's peak over the runs; budget = 8 B/record + 32 MiB, in MiB"
printf '%-22s %10s %9s %10s %9s %6s %8s %11s %8s %8s\n' case records "input MB" "pindrel s" \
  "dd s" ratio "MB/s" "records/s" "RSS MiB" "budget"
printf '%s\n' "${rows[@]}"
echo "build targets: medians of the runs above, pindrel-build's interleaved with them (the same" \
  "input, a file); user time is pindrel's own, from wait4"
printf '%s\n' "${target_rows[@]}"
if ((${#growth_rows[@]} > 0)); then
  echo "growth: pindrel, pindrel-build and dd interleaved on both inputs, $runs runs; cost per" \
    "byte = median of the tool / dd at the larger size over the same at the smaller; memory =" \
    "pindrel's peak RSS"
  printf '%s\n' "${growth_rows[@]}"
fi
echo
echo "pindrel-build on the same pairs as records, TSV and CSV; pindrel on the records;" \
  "medians of $runs runs, interleaved; ratio = pindrel-build / pindrel; target: the most it may be"
printf '%-22s %10s %9s %10s %10s %6s %7s\n' case records "input MB" "build s" "pindrel s" ratio \
  target
printf '%s\n' "${build_rows[@]}"
echo
echo "lookups through the library, single thread, file in the page cache; median of $runs runs, one process each;"
echo "get() one key at a time, then get_many() in batches of 1024 (batch pr./s, batch ab./s)"
printf '%-22s %10s %10s %12s %12s %12s %12s\n' case records queries "present/s" "absent/s" \
  "batch pr./s" "batch ab./s"
printf '%s\n' "${lookup_rows[@]}"
echo
echo "memory system (pindrel-latency, $lookup_mib MiB): one random load $small_ns ns on 4 KiB pages," \
  "$huge_ns ns on 2 MiB; with many in flight at most" \
  "$(awk -v s="$small_peak" -v h="$huge_peak" 'BEGIN { printf "%.0f and %.0f", s / 1e6, h / 1e6 }')" \
  "M random loads/s"
printf '%s\n' "${lookup_target_rows[@]}"
echo
echo "pindrel-get --keys FILE DB > answers, whole process, mapped file in the page cache;" \
  "median of $runs runs"
printf '%-22s %10s %10s %10s %12s\n' case records keys "seconds" "keys/s"
printf '%s\n' "$get_row"
