#!/usr/bin/env bash
# Comparison with the stores people load read-only lookup files into: builds
# the same data with pindrel, SQLite (two ways), LMDB, Berkeley DB's hash,
# Kyoto Cabinet's and Tokyo Cabinet's hash databases and RocksDB's
# SstFileWriter, each loaded the way an expert user of it would (see
# bench/compare/report.awk for each one's settings and why), with dd copying
# the input as the limit; then looks the same random keys up in each through
# its own library. Writes bench/RESULTS.md and bench/results.png.
#
#   bench/compare.sh                    # full run, files in /dev/shm/pindrel-compare
#   bench/compare.sh --dir /var/tmp/pc  # the same on an ordinary disk
#   bench/compare.sh --smoke            # tiny inputs, a few seconds
#
# Each data set is generated once by pindrel-gen and converted, untimed, to
# the load format of the stores whose tools read another (the builders of
# LMDB, Berkeley DB and RocksDB read pindrel's own; a store that needs sorted
# input sorts it as part of its build). In every run each builder runs once, one after
# the other (the order rotating from run to run), so ratios compare commands
# that saw the same machine at the same moment; the figures are medians over
# the runs. Missing Debian packages are installed; a store that cannot be had
# is skipped with a line saying so.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/compare.sh [--dir DIR] [--runs N] [--smoke] [--scale F] [--out DIR]
                        [--build-dir DIR] [--no-build] [--no-install]
  --dir DIR        where inputs and databases go (default /dev/shm/pindrel-compare)
  --runs N         runs of each build and each lookup driver (default 3)
  --smoke          tiny inputs (--scale 0.001): checks the harness in seconds
  --scale F        multiply every record and query count by F (default 1)
  --out DIR        where RESULTS.md and results.png go (default bench/ in the
                   source tree; with --smoke, DIR/report)
  --build-dir DIR  build tree (default build-compare in the source tree); it is
                   configured as Release with -DPINDREL_BUILD_COMPARE=ON and built
  --no-build       use the binaries already in the build tree
  --no-install     do not install missing Debian packages; skip their stores
EOF
}

# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
dir=/dev/shm/pindrel-compare
runs=3
scale=1
out=
build_dir=$root/build-compare
args=("$@")
on_smoke() { scale=0.001; }
parse_options "--dir --runs --smoke --scale --out --build-dir --no-build --no-install" "$@"
if [[ -z $out ]]; then
  if [[ -n $smoke ]]; then out=$dir/report; else out=$root/bench; fi
fi

# --- stores ----------------------------------------------------------------

# Every system in report order. `dd` is the limit, not a store.
systems=(pindrel sqlite sqlite_sorted lmdb bdb kyoto tokyo rocksdb dd)
# Lookups also read pindrel's file through a copy loaded into memory.
declare -A label=(
  [pindrel]="pindrel" [pindrel_load]="pindrel, loaded" [sqlite]="SQLite, table + index"
  [sqlite_sorted]="SQLite, WITHOUT ROWID" [lmdb]="LMDB" [bdb]="Berkeley DB hash"
  [kyoto]="Kyoto Cabinet hash" [tokyo]="Tokyo Cabinet hash" [rocksdb]="RocksDB SST"
  [dd]="dd (copy)"
)
# The Debian packages each needs: its load tool and its library's headers.
declare -A packages=(
  [sqlite]="sqlite3 libsqlite3-dev" [sqlite_sorted]="sqlite3 libsqlite3-dev" [lmdb]="lmdb-utils liblmdb-dev"
  [bdb]="db5.3-util libdb5.3-dev" [kyoto]="kyotocabinet-utils libkyotocabinet-dev"
  [tokyo]="tokyocabinet-bin libtokyocabinet-dev" [rocksdb]="librocksdb-dev"
)
declare -A tool=(
  [sqlite]=sqlite3 [sqlite_sorted]=sqlite3 [lmdb]=mdb_stat [bdb]=db5.3_stat [kyoto]=kchashmgr
  [tokyo]=tchmgr [dd]=dd
)
declare -A skipped=()

why=
command -v cmake >/dev/null && command -v c++ >/dev/null || ensure cmake g++ ||
  die "cmake and a C++ compiler are needed: $why"
for s in sqlite sqlite_sorted lmdb bdb kyoto tokyo rocksdb; do
  read -ra pkgs <<<"${packages[$s]}"
  ensure "${pkgs[@]}" || skipped[$s]=$why
done
chart=yes
ensure gnuplot-nox || { chart=; echo "no chart: $why" >&2; }

# --- build -------------------------------------------------------------------

# What is measured is the tree as built now, whatever lands while the run goes on.
commit=$(source_commit)
changed=$({ git -C "$root" status --porcelain --untracked-files=no -- format index io writer \
  reader tool include CMakeLists.txt bench 2>/dev/null || true; } | awk '{ print $2 }' | paste -sd ' ' -)
if [[ -n $changed ]]; then commit+=" with uncommitted changes to $changed"; fi

build_release -DPINDREL_BUILD_COMPARE=ON
bin=$build_dir/bench/compare
pindrel=$build_dir/pindrel
gen=$build_dir/bench/pindrel-gen
measure=$build_dir/bench/pindrel-measure
require_built "build with -DPINDREL_BUILD_COMPARE=ON" "$pindrel" "$gen" "$measure" \
  "$bin/pindrel-compare-convert" "$bin/pindrel-compare-queries" "$bin/pindrel-compare-lookup-pindrel"
warn_unless_release

declare -A driver=()
driver[pindrel]=$bin/pindrel-compare-lookup-pindrel
driver[pindrel_load]=$bin/pindrel-compare-lookup-pindrel
# The lookup driver of each store, and the builder of those built by a program of ours.
declare -A lookup_driver=([sqlite_sorted]=sqlite) builder=([lmdb]=lmdb-build [bdb]=bdb-build [rocksdb]=sst-build)
for s in sqlite sqlite_sorted lmdb bdb kyoto tokyo rocksdb; do
  [[ -n ${skipped[$s]:-} ]] && continue
  if [[ -n ${tool[$s]:-} ]] && ! command -v "${tool[$s]}" >/dev/null; then
    skipped[$s]="${tool[$s]} is not on the PATH"
  elif [[ ! -x $bin/pindrel-compare-lookup-${lookup_driver[$s]:-$s} ]]; then
    skipped[$s]="its lookup driver was not built (library not found by CMake)"
  elif [[ -n ${builder[$s]:-} && ! -x $bin/pindrel-compare-${builder[$s]} ]]; then
    skipped[$s]="pindrel-compare-${builder[$s]} was not built"
  else
    driver[$s]=$bin/pindrel-compare-lookup-${lookup_driver[$s]:-$s}
  fi
done
command -v dd >/dev/null || skipped[dd]="dd is not installed"
active=()
for s in "${systems[@]}"; do
  if [[ -n ${skipped[$s]:-} ]]; then
    echo "skipping ${label[$s]}: ${skipped[$s]}" >&2
  else
    active+=("$s")
  fi
done

# --- files -------------------------------------------------------------------

work=$dir/work
cleanup() { rm -rf "$work"; }
use_dir
mkdir -p "$work" "$out" || die "unable to create $work or $out"
fs_type=$(file_system)

# 10000000 as 10M, 2000 as 2k: the data set's name.
count_name() {
  awk -v n="$1" 'BEGIN {
    if (n >= 1e6 && n % 1e6 == 0) print n / 1e6 "M"
    else if (n >= 1e3 && n % 1e3 == 0) print n / 1e3 "k"
    else print n
  }'
}

# The output file of each system, and what else its build leaves behind.
declare -A output=(
  [pindrel]=$work/out.db [pindrel_load]=$work/out.db [sqlite]=$work/out.sqlite3
  [sqlite_sorted]=$work/out-sorted.sqlite3 [lmdb]=$work/out.mdb [bdb]=$work/out.bdb
  [kyoto]=$work/out.kch [tokyo]=$work/out.tch [rocksdb]=$work/out.sst [dd]=$work/copy
)
remove_output() {
  local f=${output[$1]}
  rm -rf "$f" "$f-lock" "$f.tmp" "$f.rocksdb"
}

# Builds `system`'s file from the current data set under pindrel-measure.
# shellcheck disable=SC2016 # the inner shells expand their own arguments
build_one() {
  local s=$1
  remove_output "$s"
  case $s in
    pindrel) measure_run "$input" /dev/null "$pindrel" "${output[pindrel]}" "${output[pindrel]}.tmp" ;;
    sqlite) measure_run "$work/load.sql" /dev/null env SQLITE_TMPDIR="$work" \
      sqlite3 -batch -bail "${output[sqlite]}" ;;
    sqlite_sorted) measure_run "$work/load-sorted.sql" /dev/null env SQLITE_TMPDIR="$work" \
      sqlite3 -batch -bail "${output[sqlite_sorted]}" ;;
    lmdb) measure_run "$input" /dev/null "$bin/pindrel-compare-lmdb-build" "${lmdb_dups[@]}" \
      "${output[lmdb]}" ;;
    bdb) measure_run "$input" /dev/null "$bin/pindrel-compare-bdb-build" "${bdb_dups[@]}" "$keys" \
      "${output[bdb]}" ;;
    kyoto) measure_run /dev/null /dev/null sh -c \
      'kchashmgr create -bnum "$1" "$2" && kchashmgr import "$2" "$3"' sh "$buckets" \
      "${output[kyoto]}" "$work/input.tsv" ;;
    tokyo) measure_run /dev/null /dev/null sh -c \
      'tchmgr create "$2" "$1" && tchmgr importtsv "$2" "$3"' sh "$buckets" \
      "${output[tokyo]}" "$work/input.tsv" ;;
    rocksdb) measure_run "$input" /dev/null "$bin/pindrel-compare-sst-build" "${output[rocksdb]}" ;;
    dd) measure_dd "$input" "${output[dd]}" ;;
  esac
  [[ -s ${output[$s]} ]] || die "${label[$s]} wrote no ${output[$s]}"
}

# The load formats, converted once per data set and not timed, and the
# builders' options where keys repeat.
convert_inputs() {
  lmdb_dups=() bdb_dups=()
  if ((distinct > 0)); then lmdb_dups=(--dupsort) bdb_dups=(--duplicates); fi
  if [[ -n ${driver[sqlite]:-}${driver[sqlite_sorted]:-}${driver[kyoto]:-}${driver[tokyo]:-} ]]; then
    "$bin/pindrel-compare-convert" tsv <"$input" >"$work/input.tsv" || die "conversion to tsv failed"
  fi
  cat >"$work/load.sql" <<EOF
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
CREATE TABLE kv(k TEXT, v TEXT);
.mode tabs
.import $work/input.tsv kv
CREATE INDEX kv_k ON kv(k);
EOF
  # Keyed by the key, or where keys repeat by the key and the record's place
  # in the input, so that a key's first record comes first; filled in key
  # order from a staging table by SQLite's own sort.
  local table="k TEXT PRIMARY KEY, v TEXT" columns="k, v" order="k"
  if ((distinct > 0)); then
    table="k TEXT, n INTEGER, v TEXT, PRIMARY KEY (k, n)" columns="k, rowid, v" order="k, rowid"
  fi
  cat >"$work/load-sorted.sql" <<EOF
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
CREATE TABLE kv($table) WITHOUT ROWID;
CREATE TEMP TABLE staging(k TEXT, v TEXT);
.mode tabs
.import $work/input.tsv staging
INSERT INTO kv SELECT $columns FROM staging ORDER BY $order;
EOF
}

# The number of records `system`'s file holds, by the store's own tool.
count_records() {
  local f=${output[$1]}
  case $1 in
    pindrel) "$build_dir/pindrel-stats" "$f" | awk '$1 == "records" { print $2 }' ;;
    sqlite | sqlite_sorted) sqlite3 "$f" 'SELECT count(*) FROM kv' ;;
    lmdb) mdb_stat -n "$f" | awk '$1 == "Entries:" { print $2 }' ;;
    bdb) db5.3_stat -d "$f" | awk '/Number of data items/ { print $1 }' ;;
    kyoto) kchashmgr inform "$f" | awk '$1 == "count:" { print $2 }' ;;
    tokyo) tchmgr inform "$f" | awk '/^record number:/ { print $3 }' ;;
    rocksdb) "$bin/pindrel-compare-sst-build" --count "$f" ;;
    dd) echo "-" ;;
  esac
}

# Runs every driver `runs` times, interleaved, on the databases of the last
# build run, and appends the lookup rows.
run_lookups() {
  local s r i line q=$work/queries
  local -A present=() absent=() bpresent=() babsent=()
  local -a load
  echo "$name: making $queries queries" >&2
  "$bin/pindrel-compare-queries" "$queries" <"$input" >"$q" || die "pindrel-compare-queries failed"
  rm -f "$work"/input.* "${output[dd]}"
  if [[ $fs_type != tmpfs ]]; then
    for s in "${stores[@]}"; do cat "${output[$s]}" >/dev/null; done
  fi
  for ((r = 0; r < runs; r++)); do
    for ((i = 0; i < ${#stores[@]}; i++)); do
      s=${stores[(i + r) % ${#stores[@]}]}
      echo "$name: lookups, ${label[$s]}, run $((r + 1)) of $runs" >&2
      load=()
      if [[ $s == pindrel_load ]]; then load=(--load); fi
      line=$("${driver[$s]}" "${load[@]}" "${output[$s]}" "$q" 1) ||
        die "${label[$s]}'s lookup driver failed"
      present[$s]+=" $(field present_per_s "$line")"
      absent[$s]+=" $(field absent_per_s "$line")"
      if [[ $s == pindrel* ]]; then
        bpresent[$s]+=" $(field batch_present_per_s "$line")"
        babsent[$s]+=" $(field batch_absent_per_s "$line")"
      fi
    done
  done
  for s in "${stores[@]}"; do
    printf 'lookup\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$s" "$(median_of "${present[$s]}")" \
      "$(median_of "${absent[$s]}")" "$(ratio_median "${present[pindrel]}" "${present[$s]}")" \
      "$(ratio_median "${absent[pindrel]}" "${absent[$s]}")" \
      "$(ratio_median "${present[pindrel_load]}" "${present[$s]}")" \
      "$(ratio_median "${absent[pindrel_load]}" "${absent[$s]}")" >>"$results"
  done
  for s in pindrel pindrel_load; do
    printf 'batch\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$s" "$(median_of "${bpresent[$s]}")" \
      "$(median_of "${babsent[$s]}")" "$(ratio_median "${bpresent[$s]}" "${present[$s]}")" \
      "$(ratio_median "${babsent[$s]}" "${absent[$s]}")" >>"$results"
  done
  printf 'queries\t%s\t%s\n' "$name" "$queries" >>"$results"
}

# --- data sets -----------------------------------------------------------------

# records, key bytes, data bytes, distinct keys (0: all distinct), lookups
sets=(
  1000000 16 32 0 yes
  10000000 16 32 0 yes
  1000000 16 1000 0 no
  1000000 16 32 1000 no
)
queries=$(scaled 1000000)
results=$work/results.tsv
: >"$results"
for s in "${!skipped[@]}"; do printf 'skip\t%s\t%s\n' "$s" "${skipped[$s]}" >>"$results"; done
stores=()
for s in "${active[@]}"; do
  case $s in
    dd) ;;
    pindrel) stores+=(pindrel pindrel_load) ;;
    *) stores+=("$s") ;;
  esac
done

for ((c = 0; c < ${#sets[@]}; c += 5)); do
  records=$(scaled "${sets[c]}")
  key=${sets[c + 1]}
  data=${sets[c + 2]}
  distinct=${sets[c + 3]}
  lookups=${sets[c + 4]}
  name="$(count_name "$records") x $key/$data"
  if ((distinct > 0)); then
    distinct=$(scaled "$distinct")
    name+=", $distinct key"
    ((distinct == 1)) || name+=s
  fi
  keys=$((distinct > 0 ? distinct : records))
  buckets=$((2 * keys))

  input=$work/input
  input_bytes=$(input_bytes "$records" "$key" "$data")
  # The input, three conversions of about its size and a copy; each database
  # within twice the input (the largest measured is 1.5 times), all of them at
  # once for the lookups, with RocksDB's ingested copy.
  if [[ $lookups == yes ]]; then held=$((${#active[@]} + 1)); else held=1; fi
  need_room $((5 * input_bytes + held * (2 * input_bytes + 1048576))) "data set '$name'"

  echo "$name: generating $records records" >&2
  gen_args=("$records" "$key" "$data")
  if ((distinct > 0)); then gen_args+=("$distinct"); fi
  generate "$input" "data set '$name'" "${gen_args[@]}"
  convert_inputs

  declare -A walls=() rss=() size=() kept=()
  for ((r = 0; r < runs; r++)); do
    for ((i = 0; i < ${#active[@]}; i++)); do
      s=${active[(i + r) % ${#active[@]}]}
      echo "$name: ${label[$s]}, run $((r + 1)) of $runs" >&2
      build_one "$s"
      walls[$s]+=" $wall"
      raise_peak "rss[$s]"
      size[$s]=$(du -sb "${output[$s]}" | awk '{ print $1 }')
      if ((distinct > 0 && r + 1 == runs)); then
        kept[$s]=$(count_records "$s") || kept[$s]=
        [[ ${kept[$s]} =~ ^([0-9]+|-)$ ]] || die "unable to count the records in ${label[$s]}'s file"
      fi
      if [[ $lookups != yes || $((r + 1)) -lt $runs || $s == dd ]]; then remove_output "$s"; fi
    done
  done
  for s in "${active[@]}"; do
    printf 'build\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$s" "$(median_of "${walls[$s]}")" \
      "$(ratio_median "${walls[$s]}" "${walls[pindrel]}")" "${size[$s]}" "${rss[$s]}" \
      "${kept[$s]:--}" "$records" "$input_bytes" >>"$results"
  done
  if [[ $lookups == yes ]]; then run_lookups; fi
  for s in "${active[@]}"; do remove_output "$s"; done
  rm -f "$input" "$work"/input.* "$work/queries" "$work"/load*.sql
  unset walls rss size kept
done

# --- report ----------------------------------------------------------------------

version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
mem=$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
fs_source=$(df -P "$dir" | awk 'NR == 2 { print $1 }')
command_line=bench/compare.sh
for a in "${args[@]}"; do command_line+=" $(printf %q "$a")"; done
{
  printf 'machine\tCPU\t%s\n' "${cpu:-unknown}"
  printf 'machine\tcores\t%s\n' "$(nproc)"
  printf 'machine\tmemory\t%s\n' "$mem"
  printf 'machine\tkernel\t%s\n' "$(uname -sr)"
  printf 'machine\tfile system of --dir\t%s: %s (%s)\n' "$dir" "$fs_type" "$fs_source"
  printf 'machine\tdate\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'machine\tcommit\t%s\n' "$commit"
  printf 'machine\tcommand\t%s\n' "$command_line"
  printf 'machine\truns\t%s\n' "$runs"
  versions="g++ $(version_of g++), sqlite3 $(version_of sqlite3), liblmdb $(version_of liblmdb-dev)"
  versions+=", libdb5.3 $(version_of libdb5.3-dev), kyotocabinet $(version_of libkyotocabinet-dev)"
  versions+=", tokyocabinet $(version_of libtokyocabinet-dev), rocksdb $(version_of librocksdb-dev)"
  printf 'machine\tversions\t%s\n' "$versions"
} >>"$results"

labels_tsv=$work/labels.tsv
for s in pindrel pindrel_load "${systems[@]:1}"; do printf '%s\t%s\n' "$s" "${label[$s]}"; done >"$labels_tsv"
awk -F'\t' -v chart="${chart:+results.png}" -f "$root/bench/compare/report.awk" "$labels_tsv" \
  "$results" >"$out/RESULTS.md" || die "unable to write $out/RESULTS.md"

if [[ -n $chart ]]; then
  awk -F'\t' -v build="$work/build.dat" -v lookup="$work/lookup.dat" \
    -f "$root/bench/compare/chart.awk" "$labels_tsv" "$results" || die "unable to write the chart data"
  gnuplot -e "build='$work/build.dat'; lookup='$work/lookup.dat'; out='$out/results.png'" \
    "$root/bench/compare/chart.gp" || die "gnuplot failed to draw $out/results.png"
fi
cat "$out/RESULTS.md"
echo >&2
echo "wrote $out/RESULTS.md${chart:+ and $out/results.png}" >&2
