#!/bin/sh
# Runs a Windows program under wine, quietly:
#   wine-run.sh [--display] [--template TEMPLATE] PREFIX PROGRAM [ARGUMENTS...]
#   wine-run.sh --end PREFIX
# PREFIX is the wine prefix (a folder); it is made on first use. Without --display the program
# gets no X server: CI has none, and a desktop session must not get the windows of unit tests.
# With --template, a missing PREFIX is made as a copy of TEMPLATE (itself made first when
# missing), which takes milliseconds where making a prefix takes seconds. --end stops every
# program of PREFIX and its wineserver, and removes PREFIX.
#
# Wine 8 makes every socket inside the wineserver, so a program's sockets live in the network
# namespace where its prefix's wineserver started. A test in a network namespace of its own
# therefore runs its programs in a prefix of its own.
set -eu

display=false
template=
while :; do
  case ${1-} in
    --display) display=true ;;
    --template)
      template=$2
      shift
      ;;
    *) break ;;
  esac
  shift
done

find_tool() {
  for candidate in "$@"; do
    command -v "$candidate" 2>/dev/null && return 0
  done
  echo "wine-run.sh: no $1 found (Debian packages wine64 and wine)" >&2
  exit 127
}

# Debian's package wine gives wine64 or wine on PATH; wine64 alone leaves only the loader.
wine=$(find_tool wine64 wine /usr/lib/wine/wine64)
wineserver=$(find_tool wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver)

if [ "${1-}" = --end ]; then
  export WINEPREFIX="$2"
  # -k has the server end every program and then itself; -w waits until it has. Both fail
  # when no server runs.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  # Wine 8's wineserver can die on an assertion when a program is killed; its helpers
  # (services.exe, explorer.exe, ...) then linger, holding the output of whoever started them.
  # Whatever still runs with this prefix goes too.
  for environ in /proc/[0-9]*/environ; do
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      pid=${environ#/proc/}
      kill -KILL "${pid%/environ}" 2>/dev/null || true
    fi
  done
  rm -rf "$WINEPREFIX"
  exit 0
fi

export WINEPREFIX="$1"
shift
export WINEDEBUG=-all
# A new prefix offers to install Mono and Gecko in dialogs; the programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
$display || unset DISPLAY WAYLAND_DISPLAY

# make_prefix DIR: makes the prefix DIR unless it is there. Parallel runs must not both make it:
# the first one does it under the lock, the others wait for it. wineboot returns before the
# wineserver has written the registry, which it does as it ends: a new prefix is ready, to use or
# to copy, once its wineserver has ended.
make_prefix() {
  mkdir -p "$1"
  [ -f "$1/.ready" ] && return 0
  flock "$1" sh -c '[ -f "$1/.ready" ] || {
    export WINEPREFIX="$1"
    DISPLAY= "$0" wineboot --init >/dev/null 2>&1 && "$2" -w && touch "$1/.ready"; }' \
    "$wine" "$1" "$wineserver"
}

if [ -n "$template" ] && [ ! -f "$WINEPREFIX/.ready" ]; then
  make_prefix "$template"
  # Hard links for the thousand files that wine only reads (copies where the file system has
  # none); the registry, which the wineserver rewrites, as copies. Made beside and renamed into
  # place, so that of two programs started at once one copy wins whole.
  copy="$WINEPREFIX.copy.$$"
  rm -rf "$copy"
  cp -al "$template" "$copy" 2>/dev/null || {
    rm -rf "$copy"
    cp -a "$template" "$copy"
  }
  for hive in "$copy"/*.reg; do
    cp --remove-destination "$template/${hive##*/}" "$hive"
  done
  mv -T "$copy" "$WINEPREFIX" 2>/dev/null || rm -rf "$copy"
fi
make_prefix "$WINEPREFIX"
exec "$wine" "$@"
