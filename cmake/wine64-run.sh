#!/bin/sh
# Runs a Windows program under wine64: wine64-run.sh PREFIX PROGRAM [ARGS...]
# PREFIX is created on first use (serialised, so parallel tests share one
# prefix safely). Wine's own messages are switched off; the program's exit
# status is passed on.
set -eu
prefix="$1"
shift
wine="${SGI_WINE64:-/usr/lib/wine/wine64}"
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.sgi-ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.sgi-ready" ]; then
      "$wine" wineboot -i >/dev/null 2>&1 || true
      "${SGI_WINESERVER:-wineserver}" -w 2>/dev/null || true
      touch "$prefix/.sgi-ready"
    fi
  ) 9>"$prefix.lock"
fi
exec "$wine" "$@"
