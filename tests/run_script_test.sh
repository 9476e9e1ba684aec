#!/usr/bin/env bash
# scripts/run.sh as a user meets it: without an X display it refuses at once (WAYLAND_DISPLAY
# alone is not enough), and `run.sh --demo` ended with SIGTERM ends the viewer and the sender with
# it. `run.sh --hub-demo` needs no X display: it prints the page's address, the hub serves both
# senders as cameras, and SIGTERM ends the hub and both senders. scripts/test.sh runs this once
# everything is built, so run.sh's own build does nothing. It runs in a network namespace of its
# own, for ports 2015 and 8080, with a private X server.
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
XVFB='' demo='' programs=''
# A failed check leaves no demo behind.
cleanup() {
  # shellcheck disable=SC2086 # a list of process ids
  [[ -z $demo ]] || kill $demo $programs 2>/dev/null || true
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
# http_listening: a socket listens (state 0A) on TCP port 8080 (1F90).
http_listening() { awk '$2 ~ /:1F90$/ && $4 == "0A" {found = 1} END {exit !found}' /proc/net/tcp; }
children() { grep -l "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3 || true; }

# end_demo NAME PID PROGRAMS: SIGTERM to the script PID ends every one of PROGRAMS and frees the
# ports.
end_demo() {
  local status=0 left p
  kill -TERM "$2"
  wait "$2" || status=$?
  for _ in $(seq 50); do
    left=
    for p in $3; do kill -0 "$p" 2>/dev/null && left+=" $p"; done
    [[ -z $left ]] && ! port_bound && ! http_listening && break
    sleep 0.1
  done
  [[ -z $left ]] || fail "SIGTERM (status $status) left$left running: $(cat "/proc/${left# }/comm")"
  ! port_bound || fail "port 2015 is still held after SIGTERM"
  ! http_listening || fail "port 8080 is still held after SIGTERM"
  echo "run_script_test: run.sh $1 ended by SIGTERM (status $status) ended all its programs" >&2
  demo='' programs=''
}

# The hub demo: no X display needed.
env -u DISPLAY "$ROOT/scripts/run.sh" --hub-demo >"$TMP/log" 2>&1 &
demo=$!
cameras=
for _ in $(seq 600); do
  programs=$(children "$demo")
  if [[ $(wc -w <<<"$programs") -ge 3 ]] && http_listening; then
    cameras=$(curl -s --max-time 2 http://127.0.0.1:8080/cameras.json || true)
    [[ $(grep -o '"state": *"live"' <<<"$cameras" | wc -l) -ge 2 ]] && break
  fi
  sleep 0.1
done
[[ $(wc -w <<<"$programs") -ge 3 ]] || fail "the hub demo did not start the hub and two senders"
for name in bars gradient; do
  grep -q "\"$name\"" <<<"$cameras" || fail "the hub does not list the camera $name: $cameras"
done
[[ $(grep -o '"state": *"live"' <<<"$cameras" | wc -l) -ge 2 ]] ||
  fail "the hub's two cameras are not live: $cameras"
grep -q "http://127.0.0.1:8080/" "$TMP/log" || fail "the hub demo did not print the page's address"
end_demo --hub-demo "$demo" "$programs"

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
end_demo --demo "$demo" "$programs"
