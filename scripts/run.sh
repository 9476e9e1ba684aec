#!/usr/bin/env bash
# Installs what is missing, builds the viewer and starts it: frames sent to UDP port 2015 appear
# in the window "test".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${RUN_PACKAGES[@]}"
build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  log "no display: run this from a desktop session, or under a virtual one with xvfb-run"
  exit 1
fi
exec "$BUILD_DIR/frame-viewer"
