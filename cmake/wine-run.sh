#!/bin/sh
# Runs a Windows program under wine, quietly and without a display:
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# PREFIX is the wine prefix (a folder); it is made on first use.
set -eu
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all
# A new prefix offers to install Mono and Gecko in dialogs; test programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
# CI has no X server, and a desktop session must not get wine's windows either.
unset DISPLAY WAYLAND_DISPLAY

# Debian's package wine gives wine64 or wine on PATH; wine64 alone leaves only the loader.
for wine in wine64 wine /usr/lib/wine/wine64 ""; do
  [ -n "$wine" ] && command -v "$wine" >/dev/null 2>&1 && break
done
if [ -z "$wine" ]; then
  echo "wine-run.sh: no wine found (Debian packages wine64 and wine)" >&2
  exit 127
fi

# Parallel tests must not both build the prefix: the first one does it under the lock, the others
# wait for it.
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/.ready" ]; then
  flock "$WINEPREFIX" sh -c '[ -f "$WINEPREFIX/.ready" ] || {
    "$0" wineboot --init >/dev/null 2>&1 && touch "$WINEPREFIX/.ready"; }' "$wine"
fi
exec "$wine" "$@"
