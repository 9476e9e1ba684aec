#!/usr/bin/env bash
# Installs what is missing, builds the viewer and starts it: frames sent to UDP port 2015 appear
# in the window "test". With --demo, also starts frame-sender streaming a moving test pattern to
# it; the viewer's end, Ctrl+C or a SIGTERM to this script ends both.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The viewer opens its window through X11; a Wayland desktop serves it through XWayland, which
# sets DISPLAY. A local display (":N") must have its X server's socket: the file
# /tmp/.X11-unix/XN or the abstract socket of that name. A remote one (host:N, as ssh -X sets
# it) is taken on trust.
x_display_present() {
  local display=${DISPLAY:-}
  [[ -n $display ]] || return 1
  if [[ $display =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]]; then
    local socket=/tmp/.X11-unix/X${BASH_REMATCH[2]}
    [[ -S $socket ]] || grep -q "@$socket\$" /proc/net/unix
  fi
}
if ! x_display_present; then
  if [[ -z ${DISPLAY:-} ]]; then
    log "no X display (DISPLAY is not set): frame-viewer opens its window through X11; run this" \
      "in an X or Wayland desktop session (with XWayland), or under a virtual X server with xvfb-run"
  else
    log "no X server at DISPLAY=$DISPLAY"
  fi
  exit 1
fi

ensure_packages "${RUN_PACKAGES[@]}"
build_programs "$BUILD_DIR"

# Linux caps what an ordinary user's socket gets at net.core.rmem_max; the viewer asks for 4 MiB
# (wire::RECEIVE_BUFFER_BYTES) to ride out stalls of the desktop without losing frames.
rmem_max=$(cat /proc/sys/net/core/rmem_max 2>/dev/null || echo 0)
if [[ $(id -u) -ne 0 ]] && ((rmem_max < 4194304)); then
  log "note: net.core.rmem_max is $rmem_max, so the viewer's receive buffer holds only" \
    "$((rmem_max * 2 / 1024)) KiB (a stall of the desktop loses frames); to raise it:" \
    "sudo sysctl -w net.core.rmem_max=4194304 (the frame-viewer package does this for good)"
fi

if [[ ${1:-} != --demo ]]; then
  exec "$BUILD_DIR/frame-viewer"
fi
# Both programs run in the background and the script waits for the viewer, so that a signal to
# the script is handled at once (a foreground child would delay it until the child ended) and
# ends both. Background programs of a script ignore Ctrl+C themselves; the script's trap ends
# them.
"$BUILD_DIR/frame-sender" --pattern gradient &
sender=$!
"$BUILD_DIR/frame-viewer" &
viewer=$!
trap 'kill "$viewer" "$sender" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
wait "$viewer"
