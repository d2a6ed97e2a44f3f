#!/bin/sh
# check-exports.sh NM LIBRARY HEADER_DIR: checks that the shared library
# exports every function that the headers in HEADER_DIR mark PINDREL_API, and
# no symbol but those and the members of the classes they mark. (A class whose
# members are all inline, such as Status, exports nothing.)
set -eu
nm=$1 library=$2 headers=$3

classes=$(sed -n 's/^\(class\|struct\) PINDREL_API \([A-Za-z0-9_]*\).*/\2/p' "$headers"/*.h)
functions=$(sed -n 's/^PINDREL_API [^(]* \([A-Za-z0-9_]*\)(.*/\1/p' "$headers"/*.h)
if [ -z "$classes" ] || [ -z "$functions" ]; then
  echo "check-exports: no PINDREL_API class or function found in $headers" >&2
  exit 1
fi
# Demangled names of the defined dynamic symbols, without the address and type.
symbols=$("$nm" -D -C --defined-only "$library" | sed 's/^[0-9a-fA-F]* *[A-Za-z] //')

public="^pindrel::(($(echo $classes | tr ' ' '|'))::|($(echo $functions | tr ' ' '|'))\()"
status=0
leaked=$(printf '%s\n' "$symbols" | grep -Ev "$public" || true)
if [ -n "$leaked" ]; then
  echo "check-exports: $library exports symbols outside the public interface:" >&2
  printf '%s\n' "$leaked" | sed 's/^/  /' >&2
  status=1
fi
for name in $functions; do
  printf '%s\n' "$symbols" | grep -q "^pindrel::$name(" ||
    { echo "check-exports: $library does not export pindrel::$name" >&2; status=1; }
done
[ "$status" = 0 ] && echo "check-exports: $(printf '%s\n' "$symbols" | wc -l) symbols, all public"
exit "$status"
