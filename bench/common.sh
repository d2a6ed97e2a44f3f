# shellcheck shell=bash disable=SC2034,SC2154 # variables set for, and read from, the sourcing script
# What the benchmarks share. A script sources it first, from its own folder:
#   . "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# which sets `root` (the checkout) and `script` (its path in the checkout,
# the prefix of its messages). The script then defines `usage`, its defaults
# and, when it takes --smoke, `on_smoke`, and calls parse_options. Helpers
# read what they need from the script's variables: `dir`, `scale`, `build`,
# `build_dir`, `install`, and the binaries `gen` and `measure`.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
script=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)/${BASH_SOURCE[1]##*/}
script=${script#"$root"/}

die() {
  echo "$script: $*" >&2
  exit 1
}

# --- options -------------------------------------------------------------

# Every option of the benchmarks, and the variable it sets: an option with a
# value in OPTION_VALUE takes one (a count and a factor are checked once all
# are read); a switch sets its variable to yes, a --no- switch empties it.
declare -A OPTION_VARIABLE=(
  [--dir]=dir [--build-dir]=build_dir [--out]=out [--python]=python [--runs]=runs
  [--rounds]=rounds [--records]=records [--queries]=queries [--scale]=scale
  [--smoke]=smoke [--growth]=growth [--report]=report [--no-build]=build [--no-install]=install
)
declare -A OPTION_VALUE=(
  [--dir]="a directory" [--build-dir]="a directory" [--out]="a directory"
  [--python]="an interpreter" [--runs]="a count" [--rounds]="a count" [--records]="a count"
  [--queries]="a count" [--scale]="a factor"
)
# Every switch starts off but --no-build's and --no-install's.
smoke='' growth='' report='' build=yes install=yes
runs_given=
on_smoke() { :; }

# parse_options TAKES ARG...: reads the command line ARGs against TAKES, the
# options the script takes (those above, in one string); -h and --help print
# `usage`. --runs also sets runs_given, and --smoke runs the script's
# `on_smoke` where it stands, so that a later option overrides it.
parse_options() {
  local takes=" $1 " option value var
  shift
  while (($# > 0)); do
    option=$1
    shift
    if [[ $option == -h || $option == --help ]]; then
      usage
      exit 0
    fi
    if [[ $takes != *" $option "* ]]; then
      usage >&2
      die "unknown argument: $option"
    fi
    var=${OPTION_VARIABLE[$option]}
    if [[ -n ${OPTION_VALUE[$option]:-} ]]; then
      [[ -n ${1:-} ]] || die "$option needs ${OPTION_VALUE[$option]}"
      printf -v "$var" %s "$1"
      shift
    elif [[ $option == --no-* ]]; then
      printf -v "$var" %s ""
    else
      printf -v "$var" %s yes
    fi
    if [[ $option == --runs ]]; then runs_given=yes; fi
    if [[ $option == --smoke ]]; then on_smoke; fi
  done
  for option in $takes; do
    var=${OPTION_VARIABLE[$option]}
    case ${OPTION_VALUE[$option]:-} in
      "a count")
        value=${!var}
        [[ $value =~ ^[1-9][0-9]*$ ]] || die "$option must be a positive whole number, not '$value'"
        ;;
      "a factor")
        value=${!var}
        if ! [[ $value =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ ]] || ! awk -v s="$value" 'BEGIN { exit !(s > 0) }'; then
          die "$option must be a positive number, not '$value'"
        fi
        ;;
    esac
  done
}

# --- the build -----------------------------------------------------------

# Unless --no-build: configures build_dir as a Release tree of the checkout
# without the tests (with Ninja, where it is installed, when the tree is
# new), the ARGs that begin with -D adding settings, and builds the other
# ARGs, its targets (every one when there are none). Shows the log only when
# that fails.
build_release() {
  local arg log settings=() targets=() generator=()
  [[ -n $build ]] || return 0
  for arg in "$@"; do
    if [[ $arg == -D* ]]; then settings+=("$arg"); else targets+=("$arg"); fi
  done
  if [[ ! -f $build_dir/CMakeCache.txt ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  ((${#targets[@]} == 0)) || targets=(--target "${targets[@]}")
  log=$(mktemp)
  echo "building in $build_dir" >&2
  if ! cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    "${settings[@]}" -DPINDREL_BUILD_TESTS=OFF >"$log" 2>&1 ||
    ! cmake --build "$build_dir" -j "${targets[@]}" >>"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    die "build failed in $build_dir"
  fi
  rm -f "$log"
}

# require_built HOW FILE...: dies unless each FILE can be run, saying HOW to
# build it.
require_built() {
  local how=$1 file
  shift
  for file in "$@"; do
    [[ -x $file ]] || die "$file is missing: $how, or drop --no-build"
  done
}

# Warns when build_dir is not a Release tree: its figures would mislead.
warn_unless_release() {
  local type
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
  [[ $type == Release ]] || echo "warning: $build_dir is a '${type:-unknown}' build, not Release" >&2
}

# The commit of the checkout, short, or "unknown" outside one.
source_commit() { git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown; }

# --- the directory -------------------------------------------------------

# Creates `dir` unless it is there. At exit, and on INT or TERM (status 130),
# runs the script's `cleanup`, then removes `dir` when this made it and it is
# empty.
use_dir() {
  made_dir=
  if [[ ! -d $dir ]]; then
    mkdir -p "$dir" || die "unable to create $dir"
    made_dir=yes
  fi
  trap 'cleanup; if [[ -n $made_dir ]]; then rmdir "$dir" 2>/dev/null || true; fi' EXIT
  trap 'exit 130' INT TERM
}

# The type of file system `dir` is on (tmpfs, ext2/ext3, ...), or "unknown".
file_system() { stat -f -c %T "$dir" 2>/dev/null || echo unknown; }

# need_room BYTES WHAT: dies unless `dir` has room for BYTES more for WHAT; on
# tmpfs the files take memory, so free memory counts too.
need_room() {
  local bytes=$1 what=$2 avail_kib mem_kib
  avail_kib=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
  [[ $avail_kib =~ ^[0-9]+$ ]] || die "unable to read the free space of $dir from df"
  if [[ $(file_system) == tmpfs ]]; then
    mem_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    if [[ $mem_kib =~ ^[0-9]+$ ]] && ((mem_kib < avail_kib)); then avail_kib=$mem_kib; fi
  fi
  if ((avail_kib * 1024 < bytes)); then
    die "not enough room in $dir for $what: needs $((bytes / 1048576)) MiB," \
      "has $((avail_kib / 1024)) MiB free (use --dir elsewhere, or --scale)"
  fi
}

# --- inputs and files ----------------------------------------------------

# input_bytes RECORDS KEY DATA: the size of pindrel-gen's records of KEY- and
# DATA-byte fields: "+KEY,DATA:" and the two fields as "key->data" and a
# newline each, and the empty line that ends them.
input_bytes() { echo $(($1 * (1 + ${#2} + 1 + ${#3} + 1 + $2 + 2 + $3 + 1) + 1)); }

# db_bytes RECORDS KEY DATA: the size of pindrel's file of them: the header,
# each record with its two lengths, and two 8-byte slots a record in the
# tables.
db_bytes() { echo $((2048 + $1 * (8 + $2 + $3) + 16 * $1)); }

# generate FILE WHAT RECORDS KEY DATA [DISTINCT]: writes pindrel-gen's records
# to FILE and checks their size; WHAT, when given, names them in a failure.
generate() {
  local file=$1 what=$2
  shift 2
  "$gen" "$@" >"$file" || die "pindrel-gen failed${what:+ for $what}"
  [[ $(stat -c %s "$file") == "$(input_bytes "$1" "$2" "$3")" ]] ||
    die "pindrel-gen wrote an input of unexpected size"
}

# A record or query count times --scale, at least 1.
scaled() { awk -v n="$1" -v s="$scale" 'BEGIN { m = int(n * s + 0.5); print (m < 1) ? 1 : m }'; }

# --- timing --------------------------------------------------------------

# measure_run IN OUT COMMAND...: runs COMMAND under pindrel-measure, its
# standard input from IN and output to OUT, and sets `wall`, `user` (its user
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

# measure_dd IN COPY: dd's synced copy of IN, the floor of every build, under
# measure_run.
measure_dd() { measure_run /dev/null /dev/null dd if="$1" of="$2" bs=1M conv=fsync status=none; }

# raise_peak NAME: raises the variable NAME (an array's element too: rss[x])
# to the last run's rss_kib when that is higher.
raise_peak() {
  if ((rss_kib > ${!1:-0})); then printf -v "$1" %s "$rss_kib"; fi
}

# The median of the figures given.
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median of a list of figures separated by spaces.
median_of() {
  local -a v
  read -ra v <<<"$1"
  median "${v[@]}"
}

# ratio_median A B: the median, over the runs, of A's figure over B's in the
# same run; A and B are lists of figures, one per run, separated by spaces.
ratio_median() {
  local -a a b ratios=()
  local i
  read -ra a <<<"$1"
  read -ra b <<<"$2"
  for ((i = 0; i < ${#a[@]}; i++)); do
    ratios+=("$(awk -v x="${a[i]}" -v y="${b[i]}" 'BEGIN { print (y > 0) ? x / y : 0 }')")
  done
  median "${ratios[@]}"
}

# The value of NAME=VALUE in a line of such words.
field() {
  local v
  v=$(awk -v k="$1" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' <<<"$2")
  [[ $v =~ ^[0-9.]+$ ]] || die "no $1 in: $2"
  echo "$v"
}

# The first three figures of /proc/loadavg: the machine's load, printed
# beside the figures taken on it.
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# --- packages ------------------------------------------------------------

installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'; }

apt_updated=
apt_install() {
  if [[ -z $apt_updated ]]; then
    echo "apt-get update" >&2
    apt-get update -qq >&2 || return 1
    apt_updated=yes
  fi
  echo "installing: $*" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# ensure PACKAGE...: installs what is missing of the Debian packages; fails,
# setting `why`, when --no-install forbids it or it cannot.
ensure() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]} == 0)) && return 0
  if [[ -z $install ]]; then
    why="not installed (--no-install): ${missing[*]}"
    return 1
  fi
  if (($(id -u) != 0)) || ! command -v apt-get >/dev/null; then
    why="not installed, and installing needs root and apt-get: ${missing[*]}"
    return 1
  fi
  if ! apt_install "${missing[@]}"; then
    why="apt-get could not install ${missing[*]}"
    return 1
  fi
}

# Dies unless gnuplot is there for a chart, or gnuplot-nox can be installed.
need_gnuplot() {
  command -v gnuplot >/dev/null || ensure gnuplot-nox || die "unable to install gnuplot-nox: $why"
}
