#!/usr/bin/env bash
# Python lookup benchmark: builds the module and the tools in a Release tree,
# generates 1 million records of 16-byte keys and 32-byte values with
# pindrel-gen, builds them with pindrel, and runs lookups.py, which loads the
# same pairs into python3-lmdb, sqlite3 and dbm and prints keys per second
# side by side. Installs python3-lmdb and python3-gdbm when they are missing.
#
#   bench/python/run.sh                  # files in /dev/shm/pindrel-bench-python
#   bench/python/run.sh --smoke          # 2000 records, one run: checks the harness
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/python/run.sh [--dir DIR] [--records N] [--queries N] [--runs N] [--smoke]
                           [--build-dir DIR] [--no-build] [--no-install] [--python PATH]
  --dir DIR        where the files go (default /dev/shm/pindrel-bench-python)
  --records N      records in the database (default 1000000)
  --queries N      random keys looked up per run (default 1000000)
  --runs N         timed runs of each system (default 5)
  --smoke          --records 2000 --queries 2000 --runs 1
  --build-dir DIR  build tree (default build-bench-python in the source tree),
                   configured as Release with PINDREL_PYTHON=ON and built first
  --no-build       use the build tree as it is
  --no-install     install no package; a store whose module is missing is skipped
  --python PATH    the interpreter (default /usr/bin/python3, which Debian's
                   python3-lmdb and pybind11 serve)
USAGE
}

die() {
  echo "bench/python/run.sh: $*" >&2
  exit 1
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
python=/usr/bin/python3
dir=/dev/shm/pindrel-bench-python
records=1000000
queries=1000000
runs=5
build_dir=$root/build-bench-python
build=yes
install=yes
while (($# > 0)); do
  case $1 in
    --dir) dir=${2:?--dir needs a directory}; shift 2 ;;
    --records) records=${2:?--records needs a count}; shift 2 ;;
    --queries) queries=${2:?--queries needs a count}; shift 2 ;;
    --runs) runs=${2:?--runs needs a count}; shift 2 ;;
    --smoke) records=2000; queries=2000; runs=1; shift ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
    --no-build) build=; shift ;;
    --no-install) install=; shift ;;
    --python) python=${2:?--python needs an interpreter}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done
for n in "$records" "$queries" "$runs"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || die "counts must be positive whole numbers, not '$n'"
done

if [[ -n $install ]]; then
  missing=()
  for pkg in python3-lmdb python3-gdbm; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}" >&2
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } \
      >/dev/null || echo "unable to install ${missing[*]}: those stores are skipped" >&2
  fi
fi

if [[ -n $build ]]; then
  log=$(mktemp)
  echo "building in $build_dir" >&2
  if ! cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DPINDREL_PYTHON=ON \
    -DPython3_EXECUTABLE="$python" -DPINDREL_BUILD_TESTS=OFF >"$log" 2>&1 ||
    ! cmake --build "$build_dir" -j --target pindrel pindrel-gen _pindrel >>"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    die "build failed in $build_dir"
  fi
  rm -f "$log"
fi
for bin in "$build_dir/pindrel" "$build_dir/bench/pindrel-gen"; do
  [[ -x $bin ]] || die "$bin is missing: build it, or drop --no-build"
done

created_dir=
[[ -d $dir ]] || created_dir=yes
mkdir -p "$dir/stores" || die "unable to create $dir"
cleanup() {
  rm -rf "$dir/stores" "$dir/lookups.db" "$dir/lookups.tmp"
  [[ -z $created_dir ]] || rmdir "$dir" 2>/dev/null || true
}
trap cleanup EXIT
echo "building $records records" >&2
"$build_dir/bench/pindrel-gen" "$records" 16 32 |
  "$build_dir/pindrel" "$dir/lookups.db" "$dir/lookups.tmp" || die "unable to build the database"
PYTHONPATH=$build_dir/python "$python" "$root/bench/python/lookups.py" --db "$dir/lookups.db" \
  --dir "$dir/stores" --queries "$queries" --runs "$runs"
