#!/usr/bin/env bash
# scripts/run.sh as a user meets it: without an X display it refuses at once (WAYLAND_DISPLAY
# alone is not enough), and `run.sh --demo` ended with SIGTERM ends the viewer and the sender with
# it. `run.sh --help` answers with status 0. `run.sh --hub-demo` needs no X display: it prints the
# page's address, the hub serves both senders as cameras, records them (into a temporary folder
# that goes with it, or one named), keeps the gradient's motion events with their clips, and
# SIGTERM ends the hub and both senders. scripts/test.sh runs this once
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

# --help: the usage, on standard output, and status 0; an unknown option: status 2.
status=0
"$ROOT/scripts/run.sh" --help >"$TMP/log" 2>&1 || status=$?
((status == 0)) || fail "--help ended with status $status, not 0"
grep -q -- "--hub-demo \[DIR\]" "$TMP/log" || fail "--help does not say the options"
status=0
"$ROOT/scripts/run.sh" --no-such-option >"$TMP/log" 2>&1 || status=$?
((status == 2)) || fail "an unknown option ended with status $status, not 2"
echo "run_script_test: --help answers with status 0, an unknown option with 2" >&2

# get PATH: the hub's answer to PATH, empty when there is none.
get() { curl -s --max-time 2 "http://127.0.0.1:8080$1" || true; }

# The hub demo: no X display needed. It records (into a temporary folder unless named) and the
# gradient's bursts of movement are motion events, each ended in the pause after it and kept
# with its clip, so the page has a timeline, events and clips to show.
for kept in "" "$TMP/kept"; do
  # shellcheck disable=SC2086 # no folder named: no argument
  env -u DISPLAY "$ROOT/scripts/run.sh" --hub-demo $kept >"$TMP/log" 2>&1 &
  demo=$!
  cameras=
  for _ in $(seq 600); do
    programs=$(children "$demo")
    if [[ $(wc -w <<<"$programs") -ge 3 ]] && http_listening; then
      cameras=$(get /cameras.json)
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
  folder=$(sed -n 's/.*recording into \([^ ]*\) (.*/\1/p' "$TMP/log")
  [[ -n $folder && -d $folder ]] || fail "the hub demo did not say where it records"
  [[ -z $kept || $folder == "$kept" ]] || fail "the hub demo records into $folder, not $kept"
  # An event with its clip: the first burst's, 10 s of movement and the hold of 1 s.
  events=
  for _ in $(seq 300); do
    events=$(get /events.json)
    grep -q '"clip": *"/events/' <<<"$events" && break
    sleep 0.1
  done
  if ! grep -q '"camera": *"gradient"' <<<"$events" || ! grep -q '"clip": *"/events/' <<<"$events"; then
    fail "the hub demo kept no event of the gradient with its clip: $events"
  fi
  grep -q '"url"' <<<"$(get /camera/bars/recordings.json)" || fail "the hub demo records no segment of bars"
  [[ $(get /cameras.json | grep -o '"state": *"live"' | wc -l) -ge 2 ]] ||
    fail "a camera was not live in the pause between bursts: $(get /cameras.json)"
  # The gradient's sender runs under its loop: ended with it.
  for p in $programs; do programs+=" $(children "$p")"; done
  end_demo "--hub-demo $kept" "$demo" "$programs"
  if [[ -z $kept ]]; then
    [[ ! -e $folder ]] || fail "the hub demo left its temporary folder $folder"
  else
    compgen -G "$kept/bars/*/*.mp4" >/dev/null || fail "the hub demo's folder $kept kept no recording"
  fi
done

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
