#!/usr/bin/env bash
# scripts/run.sh as a user meets it: without an X display it refuses at once (WAYLAND_DISPLAY
# alone is not enough), and `run.sh --demo` ended with SIGTERM ends the viewer and the sender with
# it. scripts/test.sh runs this once everything is built, so run.sh's own build does nothing. It
# runs in a network namespace of its own, for port 2015, with a private X server.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ -z ${RUN_SCRIPT_TEST_INSIDE:-} ]]; then
  # An ordinary user gets a network namespace inside a user namespace of its own.
  isolate=(unshare -n)
  [[ $(id -u) -eq 0 ]] || isolate=(unshare -rn)
  if ! "${isolate[@]}" true 2>/dev/null; then
    echo "run_script_test: skipped: it needs a network namespace of its own for port 2015, and" \
      "this system allows none (not root, and no user namespaces)" >&2
    exit 0
  fi
  exec "${isolate[@]}" env RUN_SCRIPT_TEST_INSIDE=1 bash "$0"
fi

ip link set lo up
TMP=$(mktemp -d)
XVFB=
cleanup() {
  [[ -z $XVFB ]] || kill "$XVFB" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() {
  echo "run_script_test: $*" >&2
  echo "--- run.sh wrote:" >&2
  cat "$TMP/log" >&2 || true
  exit 1
}
# port_bound: a socket holds UDP port 2015 (07DF) in this namespace.
port_bound() { awk '$2 ~ /:07DF$/ {found = 1} END {exit !found}' /proc/net/udp; }
children() { grep -l "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3 || true; }

# No X display, only a Wayland one.
status=0
env -u DISPLAY WAYLAND_DISPLAY=wayland-0 timeout 60 "$ROOT/scripts/run.sh" >"$TMP/log" 2>&1 ||
  status=$?
((status == 1)) || fail "without an X display it ended with status $status, not 1"
grep -q "no X display" "$TMP/log" || fail "without an X display it did not say so"
! port_bound || fail "without an X display a viewer was started"
echo "run_script_test: refused without an X display" >&2

Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$TMP/display" >/dev/null 2>&1 &
XVFB=$!
for _ in $(seq 100); do
  [[ -s $TMP/display ]] && break
  sleep 0.1
done
[[ -s $TMP/display ]] || fail "Xvfb did not start"

# The demo, ended with SIGTERM once both programs run.
DISPLAY=:$(cat "$TMP/display") "$ROOT/scripts/run.sh" --demo >"$TMP/log" 2>&1 &
demo=$!
for _ in $(seq 600); do
  programs=$(children "$demo")
  [[ $(wc -w <<<"$programs") -ge 2 ]] && port_bound && break
  sleep 0.1
done
[[ $(wc -w <<<"$programs") -ge 2 ]] && port_bound || fail "the demo did not start both programs"
sleep 1
kill -TERM "$demo"
status=0
wait "$demo" || status=$?
for _ in $(seq 50); do
  left=
  for p in $programs; do kill -0 "$p" 2>/dev/null && left+=" $p"; done
  [[ -z $left ]] && ! port_bound && break
  sleep 0.1
done
[[ -z $left ]] || fail "SIGTERM (status $status) left$left running: $(cat /proc/${left# }/comm)"
! port_bound || fail "port 2015 is still held after SIGTERM"
echo "run_script_test: run.sh --demo ended by SIGTERM (status $status) ended both programs" >&2
