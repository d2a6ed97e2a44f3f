#!/usr/bin/env bash
# The Python package: installs Debian's pybind11, pytest, mypy, python3-lmdb,
# python3-dask and python3-distributed (for the set builds on Dask), and pip
# and venv, then tests the package installed both ways the README shows.
# CMake: builds the module with -DPINDREL_PYTHON=ON for /usr/bin/python3 (the
# interpreter those packages serve) in its own tree, installs it with
# `cmake --install` into a temporary prefix, and runs the pytest tests against
# the installed package, and the README's examples with it. pip, offline, in
# venvs of /usr/bin/python3 that see Debian's packages: `pip install
# --no-build-isolation .` and the pytest tests against what it installed;
# `pip wheel`, whose files must be those of the CMake install, installed into
# a second venv and tried there. Then the Python lookup benchmark and the Dask
# set build benchmark at their smoke sizes.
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
  python3-dask python3-distributed python3-pip python3-venv; do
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

# pip: the wheels pyproject.toml's backend builds through CMake, in venvs that
# see Debian's pytest and Dask. --no-index: nothing may come from an index.
pip_flags=(--no-build-isolation --no-index --no-cache-dir)
quiet "$python" -m venv --system-site-packages "$tmp/venv"
quiet "$tmp/venv/bin/pip" install "${pip_flags[@]}" .
venv_site=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
(cd "$tmp" && PINDREL_TOOL_DIR=$tree/$build \
  "$tmp/venv/bin/python" -m pytest -q -p no:cacheprovider "$tree/python/tests")
imported=$(cd "$tmp" && "$tmp/venv/bin/python" -c 'import pindrel; print(pindrel.__file__)')
[ "$imported" = "$venv_site/pindrel/__init__.py" ] ||
  fail "the tests imported $imported, not the package pip installed"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
installed=$("$tmp/venv/bin/python" -c 'import importlib.metadata as m; print(m.version("pindrel"))')
[ "$installed" = "$version" ] || fail "pip installed pindrel $installed, not the project's $version"
# Linked with the static library, as the CMake install's: nothing of the build tree.
module=$(echo "$venv_site"/pindrel/_pindrel.*.so)
if readelf -d "$module" | grep -E 'RPATH|RUNPATH|libpindrel'; then
  fail "pip's module depends on files outside it: $module"
fi

quiet "$tmp/venv/bin/pip" wheel "${pip_flags[@]}" --no-deps -w "$tmp/wheels" .
wheel=$(echo "$tmp"/wheels/pindrel-"$version"-*.whl)
[ -f "$wheel" ] || fail "pip wheel made no pindrel-$version wheel in $tmp/wheels"
in_wheel=$("$python" -c 'import sys, zipfile
print("\n".join(sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if ".dist-info/" not in n)))' \
  "$wheel")
by_cmake=$(cd "$site" && find pindrel -type f ! -path '*/__pycache__/*' | sort)
[ "$in_wheel" = "$by_cmake" ] || fail "the wheel holds other files than cmake --install:
$in_wheel
cmake --install:
$by_cmake"
quiet "$python" -m venv --system-site-packages "$tmp/venv-wheel"
quiet "$tmp/venv-wheel/bin/pip" install --no-index --no-cache-dir "$wheel"
(cd "$tmp" && "$tmp/venv-wheel/bin/python" -c 'import pindrel
pindrel.build("wheel.db", [(b"red", b"#ff0000"), (b"green", b"#00ff00"), (b"red", b"rose")])
with pindrel.open("wheel.db") as db:
    assert [bytes(v) for v in db.find(b"red")] == [b"#ff0000", b"rose"] and len(db) == 3, list(db.records())')
from_tool=$("$build/pindrel-get" --all "$tmp/wheel.db" red)
[ "$from_tool" = $'#ff0000\nrose' ] || fail "pindrel-get reads other values from the wheel's database: $from_tool"

# The README's examples, its Python ones with the installed package.
quiet "$python" tests/readme_test.py --source . --work "$tmp/readme" --python-path "$site"

quiet bench/python/run.sh --smoke --no-build --no-install --python "$python" --build-dir "$build" \
  --dir "$tmp/bench"
(cd "$tmp" && PYTHONPATH=$site quiet "$python" "$tree/bench/python/dask_build.py" --smoke \
  --tool-dir "$tree/$build" --dir "$tmp/dask-bench")
echo "40-python: the package installed by CMake and by pip passes its tests, the wheel" \
  "installs and works, the README's examples run; the lookup and Dask build benchmarks run"
