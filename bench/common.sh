# shellcheck shell=bash disable=SC2154 # die, measure and scale come from the sourcing script
# Shared by bench/run.sh, bench/compare.sh and bench/set_build.sh, which source
# it after defining die (their own prefix) and set `measure` (pindrel-measure)
# and `scale` before calling what uses them.

median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Runs one command under pindrel-measure and sets `wall`, `user` (its user
# time) and `rss_kib`.
measure_run() {
  local line
  if ! line=$("$measure" "$@"); then
    die "command failed: ${*:3} (${line:-no measurement})"
  fi
  wall=$(sed -n 's/.*wall_s=\([0-9.]*\).*/\1/p' <<<"$line")
  user=$(sed -n 's/.*user_s=\([0-9.]*\).*/\1/p' <<<"$line")
  rss_kib=$(sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p' <<<"$line")
  [[ -n $wall && -n $user && -n $rss_kib ]] || die "unreadable measurement: $line"
}

# The value of NAME=VALUE in a line of such words.
field() {
  local v
  v=$(awk -v k="$1" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' <<<"$2")
  [[ $v =~ ^[0-9.]+$ ]] || die "no $1 in: $2"
  echo "$v"
}

# A record or query count times --scale, at least 1.
scaled() { awk -v n="$1" -v s="$scale" 'BEGIN { m = int(n * s + 0.5); print (m < 1) ? 1 : m }'; }

# Dies unless `runs` is a positive whole number and `scale` a positive number.
check_runs_and_scale() {
  [[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs must be a positive whole number, not '$runs'"
  if ! [[ $scale =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ ]] || ! awk -v s="$scale" 'BEGIN { exit !(s > 0) }'; then
    die "--scale must be a positive number, not '$scale'"
  fi
}

# Configures the source tree ROOT in DIR as a Release build without tests and
# builds TARGETS there, showing the log only when it fails.
build_release() {
  local root=$1 dir=$2 log
  shift 2
  log=$(mktemp)
  echo "building in $dir" >&2
  if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DPINDREL_BUILD_TESTS=OFF >"$log" 2>&1 ||
    ! cmake --build "$dir" -j --target "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    die "build failed in $dir"
  fi
  rm -f "$log"
}
