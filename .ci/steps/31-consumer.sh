#!/usr/bin/env bash
# An installed pindrel, used from outside its tree: installs to a temporary
# prefix (other than the configured one, so the CMake package and pindrel.pc
# must find their files from where they are), checks that the installed
# headers stand alone and that libpindrel.so exports only the public
# interface, then builds packaging/consumer/ in a temporary directory with
# find_package(pindrel), and again with pkg-config, and runs each build on a
# database made by the installed pindrel tool; so are the read tools, from
# their sources in tool/ alone. None of them is given LD_LIBRARY_PATH or an
# rpath of its own: the package and pindrel.pc must bring what finds
# libpindrel.so, in the build tree and once installed. Last, the uninstall
# target must take every installed file away again.
set -euo pipefail

fail() {
  echo "31-consumer: $*" >&2
  exit 1
}
quiet() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; fail "failed: $*"; }
}

command -v pkg-config >/dev/null || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pkgconf >/dev/null
}

build=build-ci-consumer
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
quiet cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPINDREL_BUILD_TESTS=OFF
quiet cmake --build "$build" -j
quiet cmake --install "$build" --prefix "$prefix"
version=$("$build"/pindrel-get --version | sed -n 's/^pindrel-get //p')

# The headers include only each other and the standard library, and each
# compiles on its own.
for h in "$prefix"/include/pindrel/*.h; do
  if grep '^ *# *include' "$h" | grep -Ev '^#include (<[a-z_]+>|"pindrel/[a-z_]+\.h")$'; then
    fail "$h includes more than pindrel/ and the standard library"
  fi
  for i in $(sed -n 's|^#include "\(pindrel/[a-z_]*\.h\)"$|\1|p' "$h"); do
    [ -f "$prefix/include/$i" ] || fail "$h includes $i, which is not installed"
  done
  echo "#include \"pindrel/${h##*/}\"" |
    quiet c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ -
done

lib=$(find "$prefix" -name libpindrel.so)
[ -n "$lib" ] || fail "no libpindrel.so under $prefix"
sh cmake/check-exports.sh nm "$lib" "$prefix/include/pindrel"

# Outside the source tree, with nothing of it but the installed files.
tree=$PWD
cp -R packaging/consumer "$tmp/src"
cd "$tmp"
printf '+3,4:red->#f00\n+5,4:green->#0f0\n+3,4:red->rose\n\n' | "$prefix/bin/pindrel" c.db c.db.tmp
run() {  # run PROGRAM: looks red up (in c.db, its copy and a set), and checks that blue is absent
  local out status=0
  out=$("$1" c.db red) || fail "$1 c.db red exits $?"
  [[ $out == $'#f00\nc.db.own: 3 records\nc.db.set/v'[0-9]*': 2 shards' ]] ||
    fail "$1 c.db red writes '$out'"
  "$1" c.db blue >/dev/null || status=$?
  [ "$status" = 100 ] || fail "$1 c.db blue exits $status, not 100"
}

quiet cmake -S src -B cmake-build -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build cmake-build
readelf -d cmake-build/consumer | grep -q 'NEEDED.*\[libpindrel\.so\.0\]' ||
  fail "consumer (pindrel::pindrel) does not load libpindrel.so.0"
! readelf -d cmake-build/consumer_static | grep -q libpindrel ||
  fail "consumer_static (pindrel::pindrel_static) loads libpindrel"
run cmake-build/consumer
run cmake-build/consumer_static
quiet cmake --install cmake-build --prefix "$tmp/app"
run "$tmp/app/bin/consumer"
echo "find_package(pindrel): consumer and consumer_static built, installed and run"

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name pindrel.pc)")
[ "$(pkg-config --modversion pindrel)" = "$version" ] ||
  fail "pkg-config gives version '$(pkg-config --modversion pindrel)', not $version"
# shellcheck disable=SC2046 # the flags are words
quiet c++ -std=c++20 -Wall -Wextra -Werror src/consumer.cc -o pc-consumer \
  $(pkg-config --cflags --libs pindrel)
run ./pc-consumer
echo "pkg-config pindrel: consumer built and run"

# The read tools need nothing but what is installed either: each builds from
# its sources in tool/ against the installed headers and libpindrel.so.
sources=()  # what the tools share: pindrel_cli in CMakeLists.txt
for s in common forms keys source; do
  cp "$tree/tool/$s.h" "$tree/tool/$s.cc" src/
  sources+=("src/$s.cc")
done
cp "$tree"/tool/exit_status.h src/
for t in get dump stats verify; do
  cp "$tree/tool/$t.cc" src/
  # shellcheck disable=SC2046 # the flags are words
  quiet c++ -std=c++20 -Wall -Wextra -Werror "src/$t.cc" "${sources[@]}" -o "pindrel-$t" \
    $(pkg-config --cflags --libs pindrel)
done
[ "$(./pindrel-get c.db red)" = "#f00" ] || fail "pindrel-get built outside the tree does not find red"
[ "$(./pindrel-verify c.db)" = "ok: 3 records" ] || fail "pindrel-verify built outside the tree fails"
echo "pkg-config pindrel: the read tools built and run"

cd "$tree"
quiet cmake --build "$build" --target uninstall
left=$(find "$prefix" ! -type d -o -name pindrel)
[ -z "$left" ] || fail "the uninstall target left: $left"
echo "uninstall: nothing of pindrel left under the prefix"
