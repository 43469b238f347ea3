#!/usr/bin/env bash
# The man page renders without a single troff or man warning, and
# `cmake --install` puts xinject and xinject(1) where man and PATH find them.
#   test_manpage.sh MAN-PAGE BUILD-DIR BINDIR MANDIR
set -uo pipefail
page=$1 build=$2 bindir=$3 mandir=$4
fail=0
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

render() {  # render WHAT...: man's output to a file, its complaints to another;
  # a fixed locale, so that a missing one on the machine is not taken for
  # a fault of the page
  LC_ALL=C.UTF-8 MANWIDTH=80 timeout 30 man --warnings "$@" >"$prefix/out" 2>"$prefix/err"
}

if ! render -l "$page"; then
  echo "FAIL: man -l $page exited non-zero"; fail=1
fi
if [ -s "$prefix/err" ]; then
  echo "FAIL: man -l $page warns:"; sed 's/^/    /' "$prefix/err"; fail=1
fi
for heading in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT; do
  grep -q "^$heading" "$prefix/out" || { echo "FAIL: no $heading section"; fail=1; }
done

if ! timeout 120 cmake --install "$build" --prefix "$prefix/root" >"$prefix/install.log" 2>&1; then
  echo "FAIL: cmake --install failed:"; sed 's/^/    /' "$prefix/install.log"; fail=1
fi
[ -x "$prefix/root/$bindir/xinject" ] || { echo "FAIL: no $bindir/xinject installed"; fail=1; }
[ -f "$prefix/root/$mandir/man1/xinject.1" ] || { echo "FAIL: no $mandir/man1/xinject.1 installed"; fail=1; }
# The protocol reference is where the page says it is installed.
doc=share/doc/xinject/protocol.md
grep -q "$doc" "$prefix/out" || { echo "FAIL: the page does not name $doc"; fail=1; }
[ -f "$prefix/root/$doc" ] || { echo "FAIL: no $doc installed"; fail=1; }
# The installed page, found by name the way a user asks for it.
if ! MANPATH="$prefix/root/$mandir" render xinject || [ -s "$prefix/err" ] ||
   ! grep -q '^NAME' "$prefix/out"; then
  echo "FAIL: man xinject does not render the installed page cleanly"; fail=1
fi

[ "$fail" -eq 0 ] && echo "man page: ok" || echo "man page: FAILED"
exit "$fail"
