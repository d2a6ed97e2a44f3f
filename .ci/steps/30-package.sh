#!/usr/bin/env bash
# The Debian package: builds it with CPack, installs it with dpkg, runs every
# tool from /usr/bin once, then removes it and checks that none of its files
# stayed behind. Needs root, as CI has.
set -euo pipefail

fail() {
  echo "30-package: $*" >&2
  exit 1
}
# Runs a command quietly, showing its output only when it fails.
quiet() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; fail "failed: $*"; }
}

need=()
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
command -v ldconfig >/dev/null || need+=(libc-bin)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

build=build-ci-package
rm -f "$build"/pindrel_*.deb
quiet cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPINDREL_BUILD_TESTS=OFF
quiet cmake --build "$build" -j
quiet cpack -G DEB --config "$build"/CPackConfig.cmake -B "$PWD/$build"

# The one version, from the tools, in the file name, the control file, the
# library's SONAME and pindrel.pc.
version=$("$build"/pindrel-get --version | sed -n 's/^pindrel-get //p')
[ -n "$version" ] || fail "pindrel-get --version gives no version"
arch=$(dpkg --print-architecture)
deb=$build/pindrel_${version}-1_${arch}.deb
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$build"/*.deb 2>/dev/null)"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pindrel ] || fail "package name is '$(field Package)'"
[ "$(field Version)" = "$version-1" ] || fail "package version is '$(field Version)', not $version-1"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
for dep in libc6 libstdc++6; do
  field Depends | grep -q "\b$dep\b" || fail "Depends lacks $dep: '$(field Depends)'"
done
echo "$deb: $(field Depends)"

# dpkg -r keeps a removed package's entry ("config-files") for its postrm;
# --purge drops that too.
known() { dpkg-query -W pindrel >/dev/null 2>&1; }
if known; then
  echo "purging the pindrel package left on this machine before this step"
  quiet dpkg --purge pindrel
fi
# The package's paths, and which of them (such as /usr/bin) exist already.
mapfile -t paths < <(dpkg-deb -c "$deb" | sed 's/ -> .*$//' | sed -n 's|^.* \./\(.*[^/]\)/*$|/\1|p')
[ ${#paths[@]} -gt 20 ] || fail "dpkg-deb -c lists only ${#paths[@]} paths"
fresh=()
for p in "${paths[@]}"; do
  [ -e "$p" ] || [ -L "$p" ] || fresh+=("$p")
done

tmp=$(mktemp -d)
trap 'known && dpkg --purge pindrel >/dev/null; rm -rf "$tmp"' EXIT
quiet dpkg -i "$deb"

libdir=$(dirname "$(dpkg -L pindrel | grep '/libpindrel\.so$')")
[ "$(readlink "$libdir/libpindrel.so.${version%%.*}")" = "libpindrel.so.$version" ] ||
  fail "libpindrel.so.${version%%.*} does not link to libpindrel.so.$version"
readelf -d "$libdir/libpindrel.so" | grep -q "SONAME.*\[libpindrel\.so\.${version%%.*}\]" ||
  fail "libpindrel.so has no SONAME libpindrel.so.${version%%.*}"
ldconfig -p | grep -q "libpindrel\.so\.${version%%.*} " || fail "ldconfig does not know libpindrel"
pc_version=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion pindrel 2>/dev/null ||
  sed -n 's/^Version: //p' "$libdir/pkgconfig/pindrel.pc")
[ "$pc_version" = "$version" ] || fail "pindrel.pc says version '$pc_version'"
for page in /usr/share/man/man1/pindrel{,-build,-get,-dump,-stats,-verify,-serve}.1 /usr/share/man/man5/pindrel.5; do
  [ -f "$page" ] || fail "$page is not installed"
done

# Nothing in the package carries an RPATH: under /usr the loader finds
# libpindrel.so by itself.
for f in $(dpkg -L pindrel); do
  [ -f "$f" ] && file -b "$f" | grep -q '^ELF' || continue
  if readelf -d "$f" | grep -qE '\((RPATH|RUNPATH)\)'; then fail "$f carries an RPATH"; fi
done
if grep -q -- '-rpath' "$libdir/pkgconfig/pindrel.pc"; then fail "pindrel.pc gives an rpath"; fi

# Every tool, from the package.
records=$'+3,4:red->#f00\n+5,4:green->#0f0\n+3,4:red->rose\n\n'
check() {  # check WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
cd "$tmp"
printf '%s' "$records" | /usr/bin/pindrel c.db c.db.tmp || fail "/usr/bin/pindrel exits $?"
check "pindrel-get" "#f00" "$(/usr/bin/pindrel-get c.db red)"
printf 'red\t#f00\ngreen\t#0f0\nred\trose\n' | /usr/bin/pindrel-build --tsv t.db ||
  fail "/usr/bin/pindrel-build exits $?"
cmp -s c.db t.db || fail "pindrel-build --tsv does not write pindrel's bytes"
check "pindrel-get --all" $'#f00\nrose' "$(/usr/bin/pindrel-get --all c.db red)"
status=0
/usr/bin/pindrel-get c.db blue || status=$?
check "pindrel-get of an absent key: status" 100 "$status"
printf '%s' "$records" >input
/usr/bin/pindrel-dump c.db >dump || fail "/usr/bin/pindrel-dump exits $?"
cmp -s input dump || fail "pindrel-dump does not give back the input"
check "pindrel-stats" "records          3" "$(/usr/bin/pindrel-stats c.db | head -n 1)"
check "pindrel-verify" "ok: 3 records" "$(/usr/bin/pindrel-verify c.db)"
for tool in pindrel-build pindrel-set pindrel-get pindrel-dump pindrel-stats pindrel-verify \
  pindrel-serve; do
  check "$tool --version" "$tool $version" "$(/usr/bin/$tool --version)"
done
# pindrel-serve on 127.0.0.1 at a port of its choosing, asked over bash's
# /dev/tcp, then stopped by SIGTERM; its unit names the installed binary.
unit=$(dpkg -L pindrel | grep '/systemd/system/pindrel-serve\.service$') ||
  fail "the package has no pindrel-serve.service"
grep -qx 'ExecStart=/usr/bin/pindrel-serve $PINDREL_SERVE_OPTIONS $PINDREL_SERVE_PATHS' "$unit" ||
  fail "$unit does not start /usr/bin/pindrel-serve"
/usr/bin/pindrel-serve --bind 127.0.0.1 --port 0 c.db 2>serve.log &
serve=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^pindrel-serve: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' serve.log)
  [ -n "$port" ] && grep -q 'serving file-1' serve.log && break
  sleep 0.05
done
[ -n "$port" ] || { kill "$serve"; fail "pindrel-serve did not listen: $(cat serve.log)"; }
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET red\r\nQUIT\r\n' >&3
answer=$(timeout 10 cat <&3 | tr -d '\r')
exec 3<&-
check "pindrel-serve GET red" $'$4\n#f00\n+OK' "$answer"
kill -TERM "$serve"
status=0
wait "$serve" || status=$?
check "pindrel-serve after SIGTERM: status" 0 "$status"
cd - >/dev/null

quiet dpkg -r pindrel
left=()
for p in "${fresh[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then left+=("$p"); fi
done
[ ${#left[@]} -eq 0 ] || fail "dpkg -r left behind: ${left[*]}"
! ldconfig -p | grep -q libpindrel || fail "ldconfig still lists libpindrel after dpkg -r"
quiet dpkg --purge pindrel
echo "pindrel $version: built, installed, every tool run, removed without a trace"
