#!/usr/bin/env bash
# Installs what is missing, builds the viewer and starts it: frames sent to UDP port 2015 appear
# in the window "test". With --demo, also starts frame-sender streaming a moving test pattern to
# it; the viewer's end, Ctrl+C or a SIGTERM to this script ends both. With --hub-demo, starts
# frame-hub and two senders, each its own camera (colour bars from 127.0.0.2, a gradient that
# moves in bursts from 127.0.0.3), recording them into DIR, or into a temporary folder removed at
# the end, and prints where to watch them; no window and no X display are needed, and Ctrl+C or
# a SIGTERM ends all three.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<EOF
usage: $0 [--demo | --hub-demo [DIR] | --help]
  (none)           build and start frame-viewer: frames sent to UDP port 2015 show in its window
  --demo           the viewer, fed a moving gradient by frame-sender
  --hub-demo [DIR] frame-hub with two cameras, recording them into DIR (default: a temporary
                   folder, removed at the end); its page at http://127.0.0.1:8080/
EOF
}

mode=${1:-}
demo_dir=
max_arguments=1
[[ $mode != --hub-demo ]] || max_arguments=2
case $mode in
  -h | --help)
    usage
    exit 0
    ;;
  "" | --demo | --hub-demo) ;;
  *)
    usage >&2
    exit 2
    ;;
esac
if (($# > max_arguments)); then
  usage >&2
  exit 2
fi
[[ $mode != --hub-demo ]] || demo_dir=${2:-}

# end_with_script PID...: the programs run in the background and the script waits for one of
# them, so that a signal to the script is handled at once (a foreground child would delay it
# until the child ended) and ends them all. Background programs of a script ignore Ctrl+C
# themselves; the script's trap ends them.
end_with_script() {
  # Expanded now: the trap runs after this function's arguments are gone. The programs are
  # waited for before a temporary recordings folder (ON_END) goes, so that none writes into it.
  # shellcheck disable=SC2064
  trap "kill $* 2>/dev/null || true; wait $* 2>/dev/null || true; ${ON_END:-}" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

if [[ $mode == --hub-demo ]]; then
  ensure_packages "${RUN_PACKAGES[@]}"
  build_programs "$BUILD_DIR"
  if [[ ! -x $BUILD_DIR/frame-hub ]]; then
    log "frame-hub was not built (it needs Linux, Boost and GStreamer's RTSP server library)"
    exit 1
  fi
  kept="recording into $demo_dir (kept)"
  if [[ -z $demo_dir ]]; then
    demo_dir=$(mktemp -d -t frame-hub-demo.XXXXXX)
    kept="recording into $demo_dir (removed at the end; scripts/run.sh --hub-demo DIR keeps them)"
    ON_END="rm -rf '$demo_dir'"
  fi
  hub_demo_start "$demo_dir"
  end_with_script "${HUB_DEMO_PIDS[@]}"
  log "demo: two cameras, \"bars\" (from 127.0.0.2) and \"gradient\" (from 127.0.0.3, moving" \
    "in bursts: a motion event each), $kept; open http://127.0.0.1:8080/ in a browser, or" \
    "rtsp://127.0.0.1:8554/gradient in mpv; Ctrl+C ends it"
  wait "${HUB_DEMO_PIDS[0]}"
  exit
fi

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

if [[ $mode != --demo ]]; then
  exec "$BUILD_DIR/frame-viewer"
fi
"$BUILD_DIR/frame-sender" --pattern gradient &
sender=$!
"$BUILD_DIR/frame-viewer" &
viewer=$!
end_with_script "$viewer" "$sender"
wait "$viewer"
