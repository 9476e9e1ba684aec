#!/usr/bin/env bash
# Installs what is missing, builds the viewer and starts it: frames sent to UDP port 2015 appear
# in the window "test". With --demo, also starts frame-sender streaming a moving test pattern to
# it, and stops the sender when the viewer ends.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${RUN_PACKAGES[@]}"
build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  log "no display: run this from a desktop session, or under a virtual one with xvfb-run"
  exit 1
fi
if [[ ${1:-} == --demo ]]; then
  # The viewer stays in the foreground so that Ctrl+C reaches it; a background job of a script
  # would ignore it.
  "$BUILD_DIR/frame-sender" --pattern gradient &
  sender=$!
  trap 'kill "$sender" 2>/dev/null || true' EXIT
  "$BUILD_DIR/frame-viewer"
fi
exec "$BUILD_DIR/frame-viewer"
