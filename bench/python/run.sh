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

# shellcheck source=bench/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
python=/usr/bin/python3
dir=/dev/shm/pindrel-bench-python
records=1000000
queries=1000000
runs=5
build_dir=$root/build-bench-python
on_smoke() { records=2000 queries=2000 runs=1; }
parse_options "--dir --records --queries --runs --smoke --build-dir --no-build --no-install --python" "$@"

if [[ -n $install ]] && ! ensure python3-lmdb python3-gdbm; then
  echo "$why: those stores are skipped" >&2
fi

build_release -DPINDREL_PYTHON=ON -DPython3_EXECUTABLE="$python" pindrel pindrel-gen _pindrel
pindrel=$build_dir/pindrel
gen=$build_dir/bench/pindrel-gen
require_built "build it" "$pindrel" "$gen"

cleanup() { rm -rf "$dir/stores" "$dir/lookups.db" "$dir/lookups.tmp"; }
use_dir
mkdir -p "$dir/stores" || die "unable to create $dir"
echo "building $records records" >&2
"$gen" "$records" 16 32 | "$pindrel" "$dir/lookups.db" "$dir/lookups.tmp" || die "unable to build the database"
PYTHONPATH=$build_dir/python "$python" "$root/bench/python/lookups.py" --db "$dir/lookups.db" \
  --dir "$dir/stores" --queries "$queries" --runs "$runs"
