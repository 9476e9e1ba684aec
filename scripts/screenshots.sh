#!/usr/bin/env bash
# Makes the README's pictures from the real programs: docs/images/viewer-window.png, the viewer's
# window in a private Xvfb while frame-sender streams colour bars to it, and
# docs/images/hub-page.png, frame-hub's page in headless Chromium while two senders stream, each
# a camera of its own. Everything runs in a network namespace of its own, so ports 2015, 8080
# and 8554 may be in use on the host. Uses the programs in $BUILD_DIR (default build/), building
# them first when they are missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [[ ${FRAME_SCREENSHOTS_NAMESPACE:-} != 1 ]]; then
  ensure_packages "${SCREENSHOT_PACKAGES[@]}"
  if [[ ! -x $BUILD_DIR/frame-viewer || ! -x $BUILD_DIR/frame-sender || ! -x $BUILD_DIR/frame-hub ]]; then
    ensure_packages "${RUN_PACKAGES[@]}"
    build_programs "$BUILD_DIR"
  fi
  # The namespace's user is root, mapped to the caller; its loopback starts down.
  FRAME_SCREENSHOTS_NAMESPACE=1 exec unshare --net --map-root-user "$0" "$@"
fi
ip link set lo up

IMAGES=$ROOT/docs/images
mkdir -p "$IMAGES"
start_scratch

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds; fails after SECONDS.
wait_for() {
  local tries=$(($1 * 5))
  shift
  until "$@" >/dev/null 2>&1; do
    ((--tries > 0)) || return 1
    sleep 0.2
  done
}

# The viewer's window: Xvfb picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$SCRATCH/display" 2>/dev/null &
CHILDREN+=($!)
wait_for 10 test -s "$SCRATCH/display" || {
  log "Xvfb did not start"
  exit 1
}
DISPLAY=:$(<"$SCRATCH/display")
export DISPLAY
"$BUILD_DIR/frame-viewer" >/dev/null &
viewer=$!
CHILDREN+=("$viewer")
"$BUILD_DIR/frame-sender" --pattern bars --quiet 2>/dev/null &
CHILDREN+=($!)
wait_for 20 xwininfo -name test || {
  log "the viewer's window did not open"
  exit 1
}
sleep 1 # a few frames shown
geometry=$(xwininfo -name test)
x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry")
y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry")
width=$(awk '/Width:/ {print $NF}' <<<"$geometry")
height=$(awk '/Height:/ {print $NF}' <<<"$geometry")
ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${width}x$height" -i "$DISPLAY+$x,$y" \
  -frames:v 1 "$IMAGES/viewer-window.png"
log "wrote docs/images/viewer-window.png (${width}x$height)"
kill "${CHILDREN[@]}" 2>/dev/null || true
wait 2>/dev/null || true
CHILDREN=()

# The hub's page as scripts/run.sh --hub-demo shows it: its two cameras recorded, the gradient's
# bursts of movement listed as motion events with their clips.
hub_demo_start "$SCRATCH/recordings" --rtsp-port 0 >/dev/null 2>&1
CHILDREN+=("${HUB_DEMO_PIDS[@]}")
two_cameras_live() {
  [[ $(curl -sf http://127.0.0.1:8080/cameras.json | grep -o '"state":"live"' | wc -l) -eq 2 ]]
}
wait_for 20 two_cameras_live || {
  log "frame-hub did not serve two live cameras"
  exit 1
}
# The first burst's event ended and its clip kept; the picture then shows the next burst.
event_kept() { curl -sf http://127.0.0.1:8080/events.json | grep -q '"clip":"/events/'; }
wait_for 30 event_kept || {
  log "frame-hub kept no motion event of the gradient"
  exit 1
}
sleep 3
chromium --headless --no-sandbox --disable-gpu --user-data-dir="$SCRATCH/profile" --no-first-run \
  --force-device-scale-factor=1 --force-color-profile=srgb --hide-scrollbars \
  --window-size=1366,1000 --virtual-time-budget=3000 --screenshot="$IMAGES/hub-page.png" \
  http://127.0.0.1:8080/ >/dev/null 2>&1
log "wrote docs/images/hub-page.png"
