#!/usr/bin/env bash
# The Python package: installs Debian's pybind11, pytest, mypy, python3-lmdb and
# python3-dask and python3-distributed (for the set builds on Dask),
# builds the module with -DPINDREL_PYTHON=ON for /usr/bin/python3 (the
# interpreter those packages serve) in its own tree, installs it with
# `cmake --install` into a temporary prefix, and runs the pytest tests against
# the installed package, and the README's examples with it; then the Python
# lookup benchmark and the Dask set build benchmark at their smoke sizes.
set -euo pipefail

fail() {
  echo "40-python: $*" >&2
  exit 1
}
quiet() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; fail "failed: $*"; }
}

python=/usr/bin/python3
need=()
for pkg in python3-dev python3-pybind11 pybind11-dev python3-pytest python3-lmdb python3-mypy \
  python3-dask python3-distributed; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

build=build-ci-python
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
quiet cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPINDREL_PYTHON=ON -DPINDREL_WERROR=ON \
  -DPython3_EXECUTABLE="$python" -DPINDREL_BUILD_TESTS=OFF
quiet cmake --build "$build" -j --target _pindrel pindrel pindrel-get pindrel-dump pindrel-stats \
  pindrel-verify pindrel-gen pindrel-build pindrel-set
quiet cmake --install "$build" --prefix "$tmp/prefix" --component python

site=$(find "$tmp/prefix" -type d -name pindrel -path '*-packages/pindrel')
[ -n "$site" ] || fail "cmake --install put no package pindrel under $tmp/prefix"
for f in __init__.py _pindrel.pyi py.typed dask.py; do
  [ -f "$site/$f" ] || fail "the installed package lacks $f"
done
site=$(dirname "$site")

# From outside the tree, so that only the installed package can be imported.
tree=$PWD
(cd "$tmp" && PYTHONPATH=$site PINDREL_TOOL_DIR=$tree/$build \
  "$python" -m pytest -q -p no:cacheprovider "$tree/python/tests")
imported=$(cd "$tmp" && PYTHONPATH=$site "$python" -c 'import pindrel; print(pindrel.__file__)')
[ "$imported" = "$site/pindrel/__init__.py" ] || fail "the tests imported $imported, not the installed package"

# The README's examples, its Python ones with the installed package.
quiet "$python" tests/readme_test.py --source . --work "$tmp/readme" --python-path "$site"

quiet bench/python/run.sh --smoke --no-build --no-install --python "$python" --build-dir "$build" \
  --dir "$tmp/bench"
(cd "$tmp" && PYTHONPATH=$site quiet "$python" "$tree/bench/python/dask_build.py" --smoke \
  --tool-dir "$tree/$build" --dir "$tmp/dask-bench")
echo "40-python: the installed package passes its tests and runs the README's examples;" \
  "the lookup and Dask build benchmarks run"
