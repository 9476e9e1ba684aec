#!/usr/bin/env bash
# Benchmarks (not part of the tests): the micro-benchmarks of bench/, the frame loop's latency in a
# private X server, and the end-to-end comparison of the viewer with a bare receive loop (the
# floor) and a GStreamer pipeline doing the same work (the reference), all on the same stream;
# and frame-hub's MJPEG server against GStreamer serving the same stream.
#
#   scripts/bench.sh            everything
#   scripts/bench.sh e2e        the end-to-end part only
#   scripts/bench.sh micro      the Google Benchmark programs only
#   scripts/bench.sh hub        frame-hub against GStreamer: latency, CPU with 1-1000 clients
#   scripts/bench.sh hub-load   frame-hub under load: /cameras.json while snapshots are encoded,
#                               1-200 cameras sending in step, two cameras on busy cores
#   scripts/bench.sh hub-ingest frame-hub's intake: 200 cameras starting at once, CPU per frame
#                               against a bare recvmmsg drain, datagrams lost, three runs
#   scripts/bench.sh hub-motion frame-hub's recording and motion events beside motion's, on a
#                               scripted scene; 1, 10 and 50 cameras recording with events
#   scripts/bench.sh hub-memory frame-hub's resident memory: idle, one camera, its first MJPEG
#                               client, 200 cameras; GStreamer's MJPEG server beside it
#   scripts/bench.sh hub-encode frame-hub's H.264 encoding by who wants it: motion events with the
#                               5 s pre-roll, with --pre-roll 0, and with one RTSP player, beside
#                               BASELINE_HUB when given; the pre-roll's memory beside motion's
#
# BASELINE_HUB=path/to/frame-hub adds another hub build to the hub-load runs, as "baseline".
# BENCH_CPUS=12,13 runs the programs measured on those cores only (taskset), and
# BENCH_SENDER_CPUS=14 the cameras and clients that feed them, so that a machine with more cores,
# shared with other work, measures as a 2-core one would; both unset: no pinning.
# BASELINE_VIEWER=path/to/frame-viewer adds another viewer build (for example an earlier commit's)
# to the end-to-end runs, as "baseline"; its frames shown are not counted.
#
# Needs root: it enters a private network namespace, so that port 2015 is free whatever runs on
# the host.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BENCH_BUILD=${BENCH_BUILD:-$ROOT/build-bench}
WHAT=${1:-all}
BENCH_PACKAGES=(libbenchmark-dev iproute2 gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good curl)
# Only the viewer's runs need an X server. The hub-motion runs measure Debian's motion, and count
# the frames of its movies and the hub's recordings with ffprobe (ffmpeg).
HUB_MODES=" hub hub-load hub-ingest hub-motion hub-memory hub-encode "
[[ $HUB_MODES == *" $WHAT "* ]] || BENCH_PACKAGES+=(xvfb gstreamer1.0-x)
[[ $WHAT != hub-motion && $WHAT != hub-encode ]] || BENCH_PACKAGES+=(motion ffmpeg)

if [[ -z ${FRAME_BENCH_INSIDE:-} ]]; then
  ensure_packages "${RUN_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
  build "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON
  exec unshare -n env FRAME_BENCH_INSIDE=1 BENCH_BUILD="$BENCH_BUILD" \
    BASELINE_VIEWER="${BASELINE_VIEWER:-}" BASELINE_HUB="${BASELINE_HUB:-}" bash "$0" "$WHAT"
fi

ip link set lo up
B=$BENCH_BUILD
start_scratch

# A private X server: it listens only on the network namespace's abstract socket and picks a free
# display number itself.
start_xvfb() {
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -nolisten unix 5>"$SCRATCH/display" \
    >/dev/null 2>&1 &
  CHILDREN+=($!)
  for _ in $(seq 100); do
    if [[ -s $SCRATCH/display ]]; then
      export DISPLAY=:$(cat "$SCRATCH/display")
      return
    fi
    sleep 0.1
  done
  echo "Xvfb did not start" >&2
  exit 1
}

[[ $HUB_MODES == *" $WHAT "* ]] || start_xvfb
# The programs measured, and those that feed them, each on cores of their own when asked.
PIN=() SENDER_PIN=()
[[ -z ${BENCH_CPUS:-} ]] || PIN=(taskset -c "$BENCH_CPUS")
[[ -z ${BENCH_SENDER_CPUS:-} ]] || SENDER_PIN=(taskset -c "$BENCH_SENDER_CPUS")
log "measured on cores: ${BENCH_CPUS:-any}; cameras and clients on: ${BENCH_SENDER_CPUS:-any}"
log "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
log "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ $WHAT == all || $WHAT == micro ]]; then
  log "micro-benchmarks"
  "$B/bench/frame_bench" --benchmark_min_time=1 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
  if [[ -x $B/bench/hub_motion_bench ]]; then
    log "frame-hub's motion detection per 160x120 frame"
    "$B/bench/hub_motion_bench" --benchmark_min_time=1 --benchmark_repetitions=3 \
      --benchmark_report_aggregates_only=true
  fi
  if [[ -x $B/bench/hub_event_store_bench ]]; then
    log "frame-hub's retention pass over the events' database, and an event kept beside it"
    "$B/bench/hub_event_store_bench"
  fi
  log "the frame loop in Xvfb: latency from the last datagram, CPU per shown frame"
  "$B/bench/loop_bench" --benchmark_min_time=3
fi
TCK=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
# On-CPU time of the live threads in ns: finer than the ticks, for the floor's tiny figures.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# A 64-bit count that a benchmark program keeps in a file (bench::CountFile).
count_in() { od -An -tu8 -N8 "$1" | xargs; }

# ---- frame-hub against GStreamer, serving MJPEG ----
# One camera (frame-sender --bind 127.0.0.2, a moving gradient at 30 fps) served as MJPEG by
# frame-hub and, side by side in the same run, by GStreamer's reference pipeline; JPEG quality 90
# for both, as the hub encodes. Per server:
#  - latency: bench/mjpeg-latency is the camera and one client; from a frame's last datagram
#    handed to the kernel to the first byte of its part on the client socket (median, p90).
#  - with 1, 10, 100 and 1000 clients (bench/mjpeg-clients, reading as fast as they can): CPU per
#    frame of the server process (utime + stime of /proc/PID/stat, and schedstat) over 10 s, the
#    share of the frames that every client received, peak memory (VmHWM) and resident memory
#    (VmRSS) with the clients connected, whence the memory per client: (RSS with N clients - RSS
#    with 1) / (N - 1 clients served).
HUB_CLIENTS=(1 10 100 1000)
HUB_SECONDS=10
GST_PORT=8081
hub_bench() {
  # A descriptor per client in the server and in the clients' program.
  ulimit -n 4096
  local results=$SCRATCH/hub-results server n
  : >"$results"
  for server in hub gstreamer; do
    log "$server: latency"
    start_mjpeg_server "$server"
    printf '%s latency %s\n' "$server" \
      "$("$B/bench/mjpeg-latency" "$SERVER_AT" "$STREAM_PATH" 300)" >>"$results"
    stop_pid "$SERVER"
    for n in "${HUB_CLIENTS[@]}"; do
      log "$server: $n clients"
      measure_clients "$server" "$n" >>"$results"
    done
  done
  log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  print_hub_results "$results"
}

# start_mjpeg_server hub|gstreamer: starts it on the camera port; sets SERVER (its pid),
# SERVER_AT (ADDR:PORT of its stream) and STREAM_PATH ("-": a bare TCP stream).
start_mjpeg_server() {
  case $1 in
    hub)
      # RTSP off: only the MJPEG server is measured.
      "$B/frame-hub" --rtsp-port 0 --max-clients 1100 >"$SCRATCH/hub.log" 2>&1 &
      SERVER_AT=127.0.0.1:8080 STREAM_PATH=/camera/127.0.0.2/stream.mjpg
      ;;
    gstreamer)
      # rawvideoparse makes a frame of every 38400 bytes after udpsrc has cut each datagram's
      # header byte; jpegenc takes no RGB565, hence videoconvert.
      gst-launch-1.0 -q udpsrc port=2015 skip-first-bytes=1 ! \
        rawvideoparse width=160 height=120 format=rgb16 framerate=30/1 ! videoconvert ! \
        jpegenc quality=90 ! multipartmux boundary=frame ! \
        tcpserversink host=127.0.0.1 port=$GST_PORT sync=false >"$SCRATCH/gst.log" 2>&1 &
      SERVER_AT=127.0.0.1:$GST_PORT STREAM_PATH=-
      ;;
  esac
  SERVER=$!
  CHILDREN+=("$SERVER")
  local port_hex
  port_hex=$(printf '%04X' "${SERVER_AT##*:}")
  for _ in $(seq 200); do
    awk -v p=":$port_hex" '$2 ~ p"$" && $4 == "0A" {f = 1} END {exit !f}' /proc/net/tcp &&
      return
    sleep 0.05
  done
  echo "$1 did not listen on $SERVER_AT" >&2
  cat "$SCRATCH/hub.log" "$SCRATCH/gst.log" 2>/dev/null >&2
  exit 1
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# measure_clients SERVER N: one line of figures for SERVER streaming to N clients.
measure_clients() {
  local server=$1 n=$2 parts=$SCRATCH/parts connected=$SCRATCH/connected
  start_mjpeg_server "$server"
  "$B/frame-sender" --bind 127.0.0.2 --pattern gradient --fps 30 --quiet 2>/dev/null &
  local sender=$!
  CHILDREN+=("$sender")
  # The hub serves a camera's stream once it has heard the camera.
  if [[ $server == hub ]]; then
    for _ in $(seq 100); do
      curl -s --max-time 1 http://127.0.0.1:8080/cameras.json | grep -q 127.0.0.2 && break
      sleep 0.1
    done
  fi
  "$B/bench/mjpeg-clients" "$SERVER_AT" "$STREAM_PATH" "$n" "$parts" "$connected" \
    >"$SCRATCH/clients.out" &
  local clients=$!
  CHILDREN+=("$clients")
  # At most a minute: a server that takes longer to serve every client is measured with those
  # it serves.
  local waited=$SECONDS
  while ((SECONDS - waited < 60)); do
    [[ -s $connected && $(count_in "$connected") -ge $n ]] && break
    sleep 0.1
  done
  sleep 2
  local t0 c0 p0 s0 t1 c1 p1 s1 served
  served=$(count_in "$connected")
  t0=$EPOCHREALTIME c0=$(cpu_ticks "$SERVER") s0=$(cpu_ns "$SERVER") p0=$(count_in "$parts")
  sleep "$HUB_SECONDS"
  t1=$EPOCHREALTIME c1=$(cpu_ticks "$SERVER") s1=$(cpu_ns "$SERVER") p1=$(count_in "$parts")
  local hwm rss
  hwm=$(hwm_kb "$SERVER") rss=$(rss_kb "$SERVER")
  stop_pid "$clients"
  stop_pid "$sender"
  stop_pid "$SERVER"
  awk -v s="$server" -v n="$n" -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
    -v c=$((c1 - c0)) -v ns=$((s1 - s0)) -v k="$TCK" -v p=$((p1 - p0)) -v h="$hwm" -v r="$rss" \
    -v connected="$served" -v summary="$(cat "$SCRATCH/clients.out")" \
    'BEGIN {
      frames = t * 30
      printf "%s clients %d cpu_ms %.3f sched_ms %.3f delivered %.3f hwm_kB %d connected %d %s rss_kB %d\n",
        s, n, c * 1000 / k / frames, ns / frames / 1e6, connected ? p / (connected * frames) : 0, h,
        connected, summary, r
    }'
}

print_hub_results() {
  echo
  echo "MJPEG servers, one camera at 30 fps (frame-hub: RTSP off; GStreamer: udpsrc ! rawvideoparse"
  echo "! videoconvert ! jpegenc quality=90 ! multipartmux ! tcpserversink)."
  echo "latency: last datagram handed to the kernel -> first byte of its part on a client socket."
  echo "cpu_ms / sched_ms: the server's CPU per frame (stat ticks / schedstat ns) over ${HUB_SECONDS} s;"
  echo "delivered: parts received by the clients served / (clients served x frames sent);"
  echo "hwm_kB: peak RSS."
  echo
  grep ' latency ' "$1"
  echo
  echo "served: clients that got a first byte before the measurement (waiting at most 60 s);"
  echo "fewest / most: parts one client received over the whole run, connecting included;"
  echo "ended: streams the server closed."
  printf '%-10s %7s %9s %9s %9s %9s %7s %7s %7s %6s\n' server clients cpu_ms sched_ms delivered \
    hwm_kB served fewest most ended
  awk '$2 == "clients" {printf "%-10s %7s %9s %9s %9s %9s %7s %7s %7s %6s\n", $1, $3, $5, $7, $9,
    $11, $13, $17, $19, $21}' "$1"
  echo
  echo "Resident memory per client: (VmRSS with N clients - VmRSS with 1) / (clients served - 1):"
  awk '$2 == "clients" {r[$1, $3] = $23; served[$1, $3] = $13; servers[$1] = 1; ns[$3] = 1}
    END {
      for (s in servers)
        for (n in ns)
          if (n > 1 && served[s, n] > 1 && (s, 1) in r)
            printf "  %-10s %5d clients (%d served): %.1f kB per client\n", s, n, served[s, n],
              (r[s, n] - r[s, 1]) / (served[s, n] - 1)
    }' "$1" | sort -k1,1 -k2n
  echo "Goal for frame-hub: at most 16 kB per client at 1000 clients."
  echo
  echo "Ratios frame-hub / GStreamer (CPU per frame stat / sched, peak RSS):"
  awk '$2 == "latency" {m[$1] = $4; q[$1] = $6}
    $2 == "clients" {c[$1, $3] = $5; s[$1, $3] = $7; h[$1, $3] = $11; ns[$3] = 1}
    END {
      if (m["gstreamer"] > 0)
        printf "  latency median %.2f, p90 %.2f\n", m["hub"] / m["gstreamer"], q["hub"] / q["gstreamer"]
      for (n in ns)
        if (c["gstreamer", n] > 0 && s["gstreamer", n] > 0)
          printf "  %5d clients: cpu %.2f / %.2f, peak RSS %.2f\n", n, c["hub", n] / c["gstreamer", n],
            s["hub", n] / s["gstreamer", n], h["hub", n] / h["gstreamer", n]
    }' "$1" | sort -n -k1
}

# ---- frame-hub under load ----
# Each hub build (this one, and BASELINE_HUB when given) in turn, in the same run:
#  - snapshots: three cameras (frame-sender --bind 127.0.0.2-4 --pattern gradient --fps 30) at
#    --scale 8, three clients fetching their snapshot.png in a loop (bench/hub-snapshot-load) and
#    /cameras.json asked every 20 ms for LOAD_SECONDS: its median, 95th percentile and highest
#    time, and the snapshots per second served.
#  - fleet: N cameras at 30 fps sending in step (bench/hub-camera-fleet: every camera's frame at
#    the same moment), 2 s to start, then LOAD_SECONDS measured: the hub's CPU per frame sent
#    (stat and schedstat), the kernel's drops for port 2015 (/proc/net/udp) and the frames the hub
#    completed over those sent (/cameras.json).
#  - watched: N cameras of the fleet (WATCHED: 1 and 50), --pre-roll 0 --rtsp-port 0 (the web
#    server's work alone beside the intake and motion), with one MJPEG client of the first camera,
#    then with one live page showing every camera raw (bench/hub-live-page): the hub's context
#    switches per frame sent (every thread's voluntary and involuntary, /proc/PID/task/*/status)
#    and its CPU per frame (schedstat), over LOAD_SECONDS.
#  - busy: two cameras (frame-sender) at 30 fps, --scale 4, an MJPEG client on each, while
#    2 x cores busy loops run beside the hub: drops, the longest gap between two datagrams of a
#    camera as the hub saw them, and the intake's backlog (the most datagrams waiting in the
#    socket's queue, at 2304 bytes each as Linux books them).
LOAD_SECONDS=${LOAD_SECONDS:-10}
FLEET=(1 10 50 100 200)
WATCHED=(1 50)
hub_load_bench() {
  ulimit -n 4096
  local results=$SCRATCH/load-results build n
  : >"$results"
  local builds=("after=$B/frame-hub")
  [[ -z $BASELINE_HUB ]] || builds+=("baseline=$BASELINE_HUB")
  for build in "${builds[@]}"; do
    log "${build%%=*}: /cameras.json while three clients fetch snapshots at --scale 8"
    snapshot_load "${build%%=*}" "${build#*=}" >>"$results"
  done
  for n in "${FLEET[@]}"; do
    for build in "${builds[@]}"; do
      log "${build%%=*}: $n cameras in step"
      fleet_load "${build%%=*}" "${build#*=}" "$n" >>"$results"
    done
  done
  local client
  for n in "${WATCHED[@]}"; do
    for client in mjpeg live; do
      for build in "${builds[@]}"; do
        log "${build%%=*}: $n cameras, one $client client"
        watched_load "${build%%=*}" "${build#*=}" "$n" "$client" >>"$results"
      done
    done
  done
  for build in "${builds[@]}"; do
    log "${build%%=*}: two cameras, both cores busy"
    busy_load "${build%%=*}" "${build#*=}" >>"$results"
  done
  log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  print_load_results "$results"
}

# start_hub PATH ARGS...: sets HUB (its pid) once it listens on 8080.
start_hub() {
  local path=$1
  shift
  "${PIN[@]}" "$path" --max-clients 100 "$@" >"$SCRATCH/hub.log" 2>&1 &
  HUB=$!
  CHILDREN+=("$HUB")
  for _ in $(seq 200); do
    curl -s --max-time 1 -o /dev/null http://127.0.0.1:8080/cameras.json && return
    sleep 0.05
  done
  echo "frame-hub did not listen" >&2
  cat "$SCRATCH/hub.log" >&2
  exit 1
}

# wait_cameras N: until /cameras.json lists N cameras.
wait_cameras() {
  for _ in $(seq 100); do
    (($(curl -s --max-time 1 http://127.0.0.1:8080/cameras.json | grep -o '"id"' | wc -l) >= $1)) &&
      return
    sleep 0.1
  done
}

# Frames the hub completed, all cameras together.
hub_frames() {
  curl -s --max-time 2 http://127.0.0.1:8080/cameras.json | grep -o '"frames":[0-9]*' |
    awk -F: '{s += $2} END {print s + 0}'
}

# The longest gap of any camera, in ms.
hub_longest_gap() {
  curl -s --max-time 2 http://127.0.0.1:8080/cameras.json | grep -o '"longest_gap_ms":[0-9.]*' |
    awk -F: '$2 > m {m = $2} END {print m + 0}'
}

# Every socket on port 2015 together: the hub may receive on several that share it.
udp_drops_2015() { awk '$2 ~ /:07DF$/ {s += $NF} END {print s + 0}' /proc/net/udp; }

start_senders() {
  local i
  SENDERS=()
  for i in "$@"; do
    "$B/frame-sender" --bind "127.0.0.$i" --pattern gradient --fps 30 --quiet 2>/dev/null &
    SENDERS+=($!)
    CHILDREN+=($!)
  done
}

stop_senders() {
  local p
  for p in "${SENDERS[@]}"; do stop_pid "$p"; done
}

snapshot_load() {
  local name=$1 path=$2
  start_hub "$path" --scale 8 --rtsp-port 0
  start_senders 2 3 4
  wait_cameras 3
  sleep 1
  printf '%s snapshots %s
' "$name"     "$("$B/bench/hub-snapshot-load" 127.0.0.1:8080 "$LOAD_SECONDS" 127.0.0.2 127.0.0.3 127.0.0.4)"
  stop_senders
  stop_pid "$HUB"
}

fleet_load() {
  local name=$1 path=$2 n=$3
  start_hub "$path"
  "$B/bench/hub-camera-fleet" "$n" $((LOAD_SECONDS + 3)) >"$SCRATCH/fleet.out" &
  local fleet=$!
  CHILDREN+=("$fleet")
  sleep 2
  local t0 c0 s0 d0 f0 t1 c1 s1 d1 f1
  t0=$EPOCHREALTIME c0=$(cpu_ticks "$HUB") s0=$(cpu_ns "$HUB") d0=$(udp_drops_2015) f0=$(hub_frames)
  sleep "$LOAD_SECONDS"
  t1=$EPOCHREALTIME c1=$(cpu_ticks "$HUB") s1=$(cpu_ns "$HUB") d1=$(udp_drops_2015) f1=$(hub_frames)
  wait "$fleet" || true
  local granted
  granted=$(grep -o 'receive buffer[^;]*' "$SCRATCH/hub.log" | tail -n 1 || true)
  stop_pid "$HUB"
  awk -v s="$name" -v n="$n" -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"     -v c=$((c1 - c0)) -v ns=$((s1 - s0)) -v k="$TCK" -v d=$((d1 - d0)) -v f=$((f1 - f0))     -v g="${granted:-receive buffer as started}"     'BEGIN {
      sent = t * 30 * n
      printf "%s fleet %d cpu_ms %.4f sched_ms %.4f core %.3f drops %d completed %.3f buffer %s\n",
        s, n, c * 1000 / k / sent, ns / sent / 1e6, ns / t / 1e9, d, f / sent, g
    }'
}

# Context switches of every thread of PID so far, voluntary and involuntary.
ctx_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}'
}

# watched_load NAME PATH N mjpeg|live
watched_load() {
  local name=$1 path=$2 n=$3 client=$4 i cameras=()
  for ((i = 0; i < n; i++)); do cameras+=("127.0.$((1 + i / 250)).$((2 + i % 250))"); done
  start_hub "$path" --pre-roll 0 --rtsp-port 0
  "${SENDER_PIN[@]}" "$B/bench/hub-camera-fleet" "$n" $((LOAD_SECONDS + 5)) >"$SCRATCH/fleet.out" &
  local fleet=$!
  CHILDREN+=("$fleet")
  wait_cameras "$n"
  if [[ $client == mjpeg ]]; then
    "${SENDER_PIN[@]}" curl -s -o /dev/null --max-time $((LOAD_SECONDS + 3)) \
      "http://127.0.0.1:8080/camera/${cameras[0]}/stream.mjpg" &
  else
    "${SENDER_PIN[@]}" "$B/bench/hub-live-page" 8080 $((LOAD_SECONDS + 2)) "${cameras[@]}" \
      >"$SCRATCH/page.out" &
  fi
  local reader=$!
  CHILDREN+=("$reader")
  sleep 1
  local t0 x0 s0 t1 x1 s1
  t0=$EPOCHREALTIME x0=$(ctx_switches "$HUB") s0=$(cpu_ns "$HUB")
  sleep "$LOAD_SECONDS"
  t1=$EPOCHREALTIME x1=$(ctx_switches "$HUB") s1=$(cpu_ns "$HUB")
  wait "$reader" || true
  wait "$fleet" || true
  stop_pid "$HUB"
  awk -v s="$name" -v n="$n" -v c="$client" -v x=$((x1 - x0)) -v ns=$((s1 - s0)) \
    -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" 'BEGIN {
      sent = t * 30 * n
      printf "%s watched %d %s ctx %.3f sched_ms %.4f\n", s, n, c, x / sent, ns / sent / 1e6
    }'
}

busy_load() {
  local name=$1 path=$2 i busy=()
  start_hub "$path" --scale 4
  start_senders 2 3
  # A player on each camera, as on a desktop.
  for i in 2 3; do
    curl -s -o /dev/null --max-time $((LOAD_SECONDS * 2 + 5)) \
      "http://127.0.0.1:8080/camera/127.0.0.$i/stream.mjpg" &
    SENDERS+=($!)
    CHILDREN+=($!)
  done
  wait_cameras 2
  local d0
  d0=$(udp_drops_2015)
  for i in $(seq $(($(nproc) * 2))); do
    timeout $((LOAD_SECONDS * 2)) sh -c 'while :; do :; done' &
    busy+=($!)
    CHILDREN+=($!)
  done
  # The intake's backlog: the most bytes waiting in the socket's queue, sampled every 10 ms.
  local most=0 queued hex end=$((SECONDS + LOAD_SECONDS * 2))
  while ((SECONDS < end)); do
    queued=0
    for hex in $(awk '$2 ~ /:07DF$/ {split($5, q, ":"); print q[2]}' /proc/net/udp); do
      queued=$((queued + 16#$hex))
    done
    ((queued > most)) && most=$queued
    sleep 0.01
  done
  for i in "${busy[@]}"; do wait "$i" 2>/dev/null || true; done
  printf '%s busy drops %d longest_gap_ms %s most_queued_datagrams %d\n' "$name" \
    $(($(udp_drops_2015) - d0)) "$(hub_longest_gap)" $((most / 2304))
  stop_senders
  stop_pid "$HUB"
}

print_load_results() {
  echo
  echo "/cameras.json while three clients fetch the PNG snapshots of three cameras at 30 fps,"
  echo "--scale 8 (ms from the request to the last byte of the answer; snapshots served per s):"
  grep ' snapshots ' "$1"
  echo
  echo "N cameras at 30 fps in step: the hub's CPU per frame sent (stat / schedstat, ms), the"
  echo "share of a core (schedstat), kernel drops on port 2015 over ${LOAD_SECONDS} s, frames"
  echo "completed / sent, and the receive buffer the hub said it got:"
  grep ' fleet ' "$1"
  echo
  echo "N cameras at 30 fps in step, --pre-roll 0 --rtsp-port 0, with one MJPEG client or one live"
  echo "page showing every camera raw: the hub's context switches and CPU (schedstat, ms) per frame:"
  grep ' watched ' "$1"
  echo
  echo "Two cameras at 30 fps for $((LOAD_SECONDS * 2)) s, --scale 4, an MJPEG client each,"
  echo "$(($(nproc) * 2)) busy loops beside the hub:"
  grep ' busy ' "$1"
  echo
  echo "Ratios after / baseline:"
  awk '$2 == "snapshots" {p[$1] = $6}
    $2 == "fleet" {c[$1, $3] = $7; d[$1, $3] = $11; ns[$3] = 1}
    $2 == "watched" {x[$1, $3, $4] = $6; w[$1, $3, $4] = $8; ws[$3 " " $4] = 1}
    END {
      if (p["baseline"] > 0) printf "  /cameras.json p95 %.3f\n", p["after"] / p["baseline"]
      for (k in ws) {
        split(k, key, " ")
        if (x["baseline", key[1], key[2]] > 0 && w["baseline", key[1], key[2]] > 0)
          printf "  %4d cameras, one %s client: context switches per frame %.2f, CPU %.2f\n",
            key[1], key[2], x["after", key[1], key[2]] / x["baseline", key[1], key[2]],
            w["after", key[1], key[2]] / w["baseline", key[1], key[2]]
      }
      for (n in ns)
        if (c["baseline", n] > 0)
          printf "  %4d cameras: CPU per frame %.2f, drops %d / %d\n", n,
            c["after", n] / c["baseline", n], d["after", n], d["baseline", n]
    }' "$1" | sort -n -k1
}

# ---- frame-hub's intake: 200 cameras starting at once ----
# Side by side in each of INGEST_RUNS runs: the bare recvmmsg floor (bench/bare-receive with a
# buffer of two frames of every camera, as root), this hub (--rtsp-port 0 --pre-roll 0, no client:
# ingest only), the same with one receive socket (--receive-threads 1), and BASELINE_HUB when
# given. Each is started, then all INGEST_CAMERAS cameras of bench/hub-camera-fleet start sending
# in step at the same moment: over the first INGEST_SECONDS from then, the CPU per frame sent
# (schedstat of every thread), the datagrams the kernel dropped on port 2015 (every socket of
# it, /proc/net/udp) and the frames received (the floor: datagrams / 39; a hub: /cameras.json).
INGEST_RUNS=${INGEST_RUNS:-3}
INGEST_CAMERAS=${INGEST_CAMERAS:-200}
INGEST_SECONDS=${INGEST_SECONDS:-10}
# INGEST_BUSY=N: N busy loops on the programs' cores (BENCH_CPUS) through each run, as other work
# on the machine.
INGEST_BUSY=${INGEST_BUSY:-0}
# INGEST_SCALE=N: the hubs' --scale (the size of the pictures they would make, N x 160x120).
INGEST_SCALE=${INGEST_SCALE:-1}
hub_ingest_bench() {
  ulimit -n 4096
  local results=$SCRATCH/ingest-results run program
  : >"$results"
  local programs=(floor "after=$B/frame-hub" "one-socket=$B/frame-hub")
  [[ -z $BASELINE_HUB ]] || programs+=("baseline=$BASELINE_HUB")
  for run in $(seq "$INGEST_RUNS"); do
    for program in "${programs[@]}"; do
      log "run $run: ${program%%=*}, $INGEST_CAMERAS cameras starting at once"
      ingest_run "$run" "${program%%=*}" "${program#*=}" >>"$results"
    done
  done
  log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  print_ingest_results "$results"
}

# On-CPU time in ns of the threads that receive: the main thread and those named "intake N" (a
# hub's; the floor is its main thread alone).
intake_ns() {
  local task total=0
  for task in /proc/"$1"/task/*; do
    [[ ${task##*/} == "$1" || $(cat "$task/comm" 2>/dev/null) == intake* ]] || continue
    total=$((total + $(cut -d' ' -f1 "$task/schedstat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# ingest_run RUN NAME PATH: one program's run, as a line of figures.
ingest_run() {
  local run=$1 name=$2 path=$3 pid frames
  case $name in
    floor)
      rm -f "$COUNT_FILE"
      # Two frames of every camera, booked at 2304 bytes a datagram (Linux books twice the ask).
      "${PIN[@]}" "$B/bench/bare-receive" "$COUNT_FILE" $((INGEST_CAMERAS * 2 * 39 * 2304 / 2)) &
      pid=$!
      CHILDREN+=("$pid")
      for _ in $(seq 100); do
        awk '$2 ~ /:07DF$/ {f = 1} END {exit !f}' /proc/net/udp && break
        sleep 0.05
      done
      ;;
    one-socket)
      start_hub "$path" --rtsp-port 0 --pre-roll 0 --scale "$INGEST_SCALE" --receive-threads 1 &&
        pid=$HUB
      ;;
    *) start_hub "$path" --rtsp-port 0 --pre-roll 0 --scale "$INGEST_SCALE" && pid=$HUB ;;
  esac
  local d0 s0 i0 t0 d1 s1 i1 t1 busy=() i
  for ((i = 0; i < INGEST_BUSY; i++)); do
    "${PIN[@]}" timeout $((INGEST_SECONDS + 5)) sh -c 'while :; do :; done' &
    busy+=($!)
    CHILDREN+=($!)
  done
  d0=$(udp_drops_2015) s0=$(cpu_ns "$pid") i0=$(intake_ns "$pid") t0=$EPOCHREALTIME
  "${SENDER_PIN[@]}" "$B/bench/hub-camera-fleet" "$INGEST_CAMERAS" "$INGEST_SECONDS" \
    >"$SCRATCH/fleet.out"
  # The last period's datagrams taken before the figures are read.
  sleep 0.2
  d1=$(udp_drops_2015) s1=$(cpu_ns "$pid") i1=$(intake_ns "$pid") t1=$EPOCHREALTIME
  for i in "${busy[@]}"; do stop_pid "$i"; done
  if [[ $name == floor ]]; then
    frames=$(($(count_in "$COUNT_FILE") / 39))
  else
    frames=$(hub_frames)
  fi
  local granted
  granted=$(grep -o 'the kernel gave [0-9.]* MiB' "$SCRATCH/hub.log" 2>/dev/null | tail -n 1 || true)
  stop_pid "$pid"
  awk -v r="$run" -v s="$name" -v n="$INGEST_CAMERAS" -v secs="$INGEST_SECONDS" \
    -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" -v ns=$((s1 - s0)) \
    -v is=$((i1 - i0)) -v d=$((d1 - d0)) -v f="$frames" -v g="${granted:-}" \
    'BEGIN {
      sent = secs * 30 * n
      printf "run %d %s cpu_ms_per_frame %.4f intake_ms_per_frame %.4f core %.3f drops %d received %.4f %s\n",
        r, s, ns / sent / 1e6, is / sent / 1e6, ns / t / 1e9, d, f / sent, g
    }'
  # The next program binds the port afresh.
  sleep 0.5
}

print_ingest_results() {
  echo
  echo "$INGEST_CAMERAS cameras at 30 fps in step (--scale $INGEST_SCALE), all starting at once, $INGEST_BUSY busy loops beside: over the first"
  echo "$INGEST_SECONDS s, CPU per frame sent (ms, schedstat: the whole process, and its receiving"
  echo "threads alone), the share of a core, datagrams the kernel dropped on port 2015, frames"
  echo "received / sent:"
  cat "$1"
  echo
  echo "CPU per frame against the floor's in the same run (the process; its receiving threads):"
  awk '{c[$2, $3] = $5; i[$2, $3] = $7; runs[$2] = 1; names[$3] = 1}
    END {
      for (r in runs)
        for (n in names)
          if (n != "floor" && c[r, "floor"] > 0)
            printf "  run %s %-10s %.2fx the floor; receiving %.2fx\n", r, n,
              c[r, n] / c[r, "floor"], i[r, n] / c[r, "floor"]
    }' "$1" | sort
}

# ---- frame-hub beside motion: recording and motion events ----
# Every camera sends the scripted scene of bench/scene.h (bench/hub-camera-fleet N SECONDS scene):
# still for 10 s, then a dark square crossing the picture for 3 s every 10 s, 4 times, then the
# light on at 52 s and off at 59 s; 66 s in all. Each run lasts one whole scene.
#  - record N (1, 10, 50 cameras): frame-hub --record, nobody watching: its CPU per frame and
#    per camera from the scene's third second to its end (stat and schedstat), its peak memory,
#    the bytes it recorded per camera per day (the segments' bytes over their duration, ffprobe),
#    the events it found against the passes sent, and those that began after the light's step.
#  - motion-record: one camera, frame-hub --record and motion recording the hub's MJPEG stream
#    of the same camera continuously (emulate_motion, an H.264 MP4 movie): both processes' CPU
#    over the same stretch, the bytes per day of each one's files, and the frames each file holds
#    per second of its duration.
#  - motion-detect: one camera, frame-hub (no recording) finding events itself while motion
#    watches its MJPEG stream with settings that match the hub's (below), no movie: both
#    processes' CPU over the scene once motion is connected, and the start of each one's events
#    from the scene's start (the passes start at 10, 20, 30 and 40 s).
#  - motion-alone: frame-hub (and BASELINE_HUB when given) finding the same events with nobody
#    watching, each in a run of its own, beside motion's figures above. MOTION_PRE_CAPTURE=150
#    gives motion the hub's 5 s pre-roll.
#  - the cameras' encoders with the recorder and the pre-roll in process (bench/hub-record-cost),
#    for the cost of the encoder that every camera keeps for its events' clips, which no option
#    turns off, and which the recorder shares.
SCENE_SECONDS=66 # as bench/scene.h
SCENE_PASSES=4
SCENE_LIGHT_ON=52
# BENCH_MOTION_CAMERAS="1 10": the recording runs' camera counts ("": none of them).
read -ra MOTION_CAMERAS <<<"${BENCH_MOTION_CAMERAS-1 10 50}"
hub_motion_bench() {
  ulimit -n 4096
  local results=$SCRATCH/motion-results n
  : >"$results"
  for n in "${MOTION_CAMERAS[@]}"; do
    log "frame-hub --record: $n camera(s), the scene"
    record_run "$n" >>"$results"
  done
  log "frame-hub --record and motion recording its MJPEG stream, one camera"
  motion_record_run >>"$results"
  log "motion events: frame-hub and motion on its MJPEG stream, one camera"
  motion_detect_run >>"$results"
  log "motion events: frame-hub alone, one camera"
  motion_alone_run after "$B/frame-hub" >>"$results"
  [[ -z $BASELINE_HUB ]] || motion_alone_run baseline "$BASELINE_HUB" >>"$results"
  log "the cameras' encoders, the recorder and the pre-roll in process (hub-record-cost 10 1)"
  "${PIN[@]}" "$B/bench/hub-record-cost" 10 1 >"$SCRATCH/encoders.out"
  log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  print_motion_results "$results"
}

# write_motion_conf FILE record|detect: motion's configuration for the first fleet camera's MJPEG
# stream, everything in the scratch folder: no daemon, no web control or stream port, no
# pictures; its events' starts and ends (Unix seconds) appended to FILE.events. Its
# detection matches the hub's defaults: a pixel changed by more than 24 (noise_level, the hub's
# --motion-level, its own tuning off), more than 1 % of the 19200 pixels changed (threshold 192,
# the hub's --motion-area), 3 such frames in a row (the hub's --motion-frames), an event's end
# 5 s after its last motion frame (event_gap, the hub's --motion-hold), and a change over 60 % of
# the picture taken for the light (lightswitch_percent, as the hub's rule).
write_motion_conf() {
  local file=$1 mode=$2
  mkdir -p "$SCRATCH/motion-$mode"
  {
    echo "daemon off"
    echo "log_file $SCRATCH/motion-$mode/motion.log"
    echo "log_level 5"
    echo "target_dir $SCRATCH/motion-$mode"
    echo "netcam_url http://127.0.0.1:8080/camera/127.0.1.2/stream.mjpg"
    echo "width 160"
    echo "height 120"
    echo "framerate 30"
    echo "threshold 192"
    echo "noise_level 24"
    echo "noise_tune off"
    echo "minimum_motion_frames 3"
    echo "event_gap 5"
    echo "lightswitch_percent 60"
    echo "pre_capture ${MOTION_PRE_CAPTURE:-0}"
    echo "post_capture 0"
    echo "picture_output off"
    echo "snapshot_interval 0"
    echo "webcontrol_port 0"
    echo "stream_port 0"
    echo "on_event_start echo start %s >> $file.events"
    echo "on_event_end echo end %s >> $file.events"
    if [[ $mode == record ]]; then
      # Continuous recording: every frame counts as motion. H.264 in MP4 as the hub records,
      # movie_quality 55 being x264's crf 22 (the hub's recorder: crf 23).
      echo "emulate_motion on"
      echo "movie_output on"
      echo "movie_codec mp4"
      echo "movie_quality 55"
      echo "movie_max_time 3600"
    else
      echo "movie_output off"
    fi
  } >"$file"
  : >"$file.events"
}

# start_scene N [SECONDS]: N cameras sending the scene (on the senders' cores) for SECONDS (the
# whole scene and a little more); sets FLEET (its pid) and SCENE_START (when it began, Unix
# seconds).
start_scene() {
  SCENE_START=$EPOCHREALTIME
  "${SENDER_PIN[@]}" "$B/bench/hub-camera-fleet" "$1" "${2:-$((SCENE_SECONDS + 3))}" scene \
    >"$SCRATCH/fleet.out" &
  FLEET=$!
  CHILDREN+=("$FLEET")
  wait_cameras "$1"
}

# sleep_to T: until T seconds after the scene's start.
sleep_to() {
  local left
  left=$(awk -v s="$SCENE_START" -v t="$1" -v now="$EPOCHREALTIME" 'BEGIN {d = s + t - now; print (d > 0 ? d : 0)}')
  sleep "$left"
}

# start_motion MODE: motion on the first camera's stream, on the measured cores; sets MOTION and
# MOTION_CONF, and waits until the hub counts it as an MJPEG client.
start_motion() {
  MOTION_CONF=$SCRATCH/motion-$1.conf
  write_motion_conf "$MOTION_CONF" "$1"
  "${PIN[@]}" motion -n -c "$MOTION_CONF" >"$SCRATCH/motion-$1.out" 2>&1 &
  MOTION=$!
  CHILDREN+=("$MOTION")
  for _ in $(seq 200); do
    curl -s --max-time 1 http://127.0.0.1:8080/cameras.json | grep -q '"mjpeg":1' && return
    sleep 0.05
  done
  echo "motion did not connect to the hub's stream" >&2
  cat "$SCRATCH/motion-$1.out" "$SCRATCH/motion-$1/motion.log" >&2
  exit 1
}

# The bytes of the files under a folder, and their duration (s) as ffprobe reads them.
media_bytes() { find "$1" -type f -name '*.mp4' -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
media_seconds() {
  local f
  find "$1" -type f -name '*.mp4' | while read -r f; do
    ffprobe -v error -show_entries format=duration -of csv=p=0 "$f"
  done | awk '{s += $1} END {printf "%.2f\n", s}'
}
media_frames() {
  local f
  find "$1" -type f -name '*.mp4' | while read -r f; do
    ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
      -of csv=p=0 "$f"
  done | awk '{s += $1} END {print s + 0}'
}

# The hub's events: their starts in seconds from the scene's start, one a line.
hub_event_starts() {
  curl -s --max-time 2 'http://127.0.0.1:8080/events.json?limit=1000' |
    grep -o '"start":"[^"]*"' | cut -d'"' -f4 | while read -r at; do
      awk -v a="$(date -d "$at" +%s.%N)" -v s="$SCENE_START" 'BEGIN {printf "%.1f\n", a - s}'
    done | sort -n
}
# motion's: from its hook's lines (whole seconds).
motion_event_starts() {
  awk -v s="$SCENE_START" '$1 == "start" {printf "%.1f\n", $2 - s}' "$1.events"
}

# cpu_mark NAME PID, then cpu_figures NAME PID CAMERAS: the CPU of PID in between, in ms per
# frame of CAMERAS cameras at 30 fps (stat and schedstat), and its share of a core per camera
# (stat). stat counts the threads that ended meanwhile too, schedstat only those still running:
# the hub's encoders end a thread with every segment.
# switches: the threads' context switches (voluntary and not) per frame, the wake-ups that
# hand-offs between threads cost (threads that ended meanwhile left out, as for schedstat).
declare -A MARKS
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}'; }
cpu_mark() { MARKS[$1]="$EPOCHREALTIME $(cpu_ticks "$2") $(cpu_ns "$2") $(switches "$2")"; }
cpu_figures() {
  local name=$1 pid=$2 cameras=$3 t0 c0 n0 w0
  read -r t0 c0 n0 w0 <<<"${MARKS[$name]}"
  awk -v t0="$t0" -v t1="$EPOCHREALTIME" -v c=$(($(cpu_ticks "$pid") - c0)) \
    -v ns=$(($(cpu_ns "$pid") - n0)) -v w=$(($(switches "$pid") - w0)) -v k="$TCK" \
    -v n="$cameras" 'BEGIN {
      t = t1 - t0; frames = t * 30 * n
      printf "cpu_ms %.3f sched_ms %.3f core_per_camera %.4f seconds %.1f switches %.2f",
        c * 1000 / k / frames, ns / frames / 1e6, c / k / t / n, t, w / frames
    }'
}

# per_day BYTES SECONDS: MB a day.
per_day() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", (s > 0 ? b / s * 86400 / 1e6 : 0)}'; }

record_run() {
  local n=$1 dir=$SCRATCH/rec-$1 starts
  start_hub "$B/frame-hub" --rtsp-port 0 --record "$dir"
  start_scene "$n"
  sleep_to 3
  cpu_mark hub "$HUB"
  sleep_to $((SCENE_SECONDS + 1))
  local figures
  figures="$(cpu_figures hub "$HUB" "$n") hwm_kB $(hwm_kb "$HUB")"
  starts=$(hub_event_starts)
  wait "$FLEET" || true
  stop_pid "$HUB"
  # Every camera's files together: their bytes over their duration are a camera's.
  printf 'record %d hub %s %s events %d expected %d after_light %d\n' "$n" "$figures" \
    "$(recorded_figures "$dir")" "$(grep -c . <<<"$starts" || true)" $((n * SCENE_PASSES)) \
    "$(awk -v l="$SCENE_LIGHT_ON" '$1 >= l - 2' <<<"$starts" | grep -c . || true)"
  rm -rf "$dir"
}

# side_by_side MODE HUB_OPTION...: frame-hub with the options and motion in MODE (record or
# detect) on one camera sending the scene, from the scene's third second to its end; sets
# HUB_FIGURES and MOTION_FIGURES (their CPU and peak memory), and CONNECTED_AT, when motion was
# served its stream (seconds from the scene's start). Both keep running.
side_by_side() {
  local mode=$1
  shift
  start_hub "$B/frame-hub" --rtsp-port 0 "$@"
  start_scene 1
  start_motion "$mode"
  CONNECTED_AT=$(awk -v s="$SCENE_START" -v now="$EPOCHREALTIME" 'BEGIN {printf "%.1f", now - s}')
  sleep_to 3
  cpu_mark hub "$HUB"
  cpu_mark motion "$MOTION"
  sleep_to $((SCENE_SECONDS + 1))
  HUB_FIGURES="$(cpu_figures hub "$HUB" 1) hwm_kB $(hwm_kb "$HUB")"
  MOTION_FIGURES="$(cpu_figures motion "$MOTION" 1) hwm_kB $(hwm_kb "$MOTION")"
}

# The recorded files' bytes per day and frames per second of their duration.
recorded_figures() {
  local bytes seconds frames
  bytes=$(media_bytes "$1") seconds=$(media_seconds "$1") frames=$(media_frames "$1")
  printf 'mb_day %s fps %s' "$(per_day "$bytes" "$seconds")" \
    "$(awk -v f="$frames" -v s="$seconds" 'BEGIN {printf "%.1f", (s > 0 ? f / s : 0)}')"
}

motion_record_run() {
  local dir=$SCRATCH/rec-motion
  side_by_side record --record "$dir"
  stop_pid "$MOTION" # ends its movie
  wait "$FLEET" || true
  stop_pid "$HUB"
  printf 'motion-record hub %s %s\n' "$HUB_FIGURES" "$(recorded_figures "$dir")"
  printf 'motion-record motion %s %s\n' "$MOTION_FIGURES" \
    "$(recorded_figures "$SCRATCH/motion-record")"
}

motion_detect_run() {
  side_by_side detect
  local hub_starts motion_starts
  hub_starts=$(hub_event_starts) motion_starts=$(motion_event_starts "$MOTION_CONF")
  stop_pid "$MOTION"
  wait "$FLEET" || true
  stop_pid "$HUB"
  printf 'motion-detect hub %s events %d starts %s\n' "$HUB_FIGURES" \
    "$(grep -c . <<<"$hub_starts" || true)" "$(paste -sd, <<<"$hub_starts")"
  # motion must have seen the still picture before the first pass (10 s).
  printf 'motion-detect motion %s events %d starts %s connected_at %s\n' "$MOTION_FIGURES" \
    "$(grep -c . <<<"$motion_starts" || true)" "$(paste -sd, <<<"$motion_starts")" "$CONNECTED_AT"
}

# motion_alone_run NAME PATH: that hub alone finding the scene's events, nobody watching, one
# camera; beside motion's figures of motion_detect_run.
motion_alone_run() {
  local starts figures
  start_hub "$2" --rtsp-port 0
  start_scene 1
  sleep_to 3
  cpu_mark hub "$HUB"
  sleep_to $((SCENE_SECONDS + 1))
  figures="$(cpu_figures hub "$HUB" 1) hwm_kB $(hwm_kb "$HUB")"
  starts=$(hub_event_starts)
  wait "$FLEET" || true
  stop_pid "$HUB"
  printf 'motion-alone %s %s events %d starts %s\n' "$1" "$figures" \
    "$(grep -c . <<<"$starts" || true)" "$(paste -sd, <<<"$starts")"
}

print_motion_results() {
  echo
  echo "The scripted scene (bench/scene.h), ${SCENE_SECONDS} s: ${SCENE_PASSES} passes of a square"
  echo "starting at 10, 20, 30, 40 s; the light on at ${SCENE_LIGHT_ON} s and off at 59 s."
  echo "cpu_ms / sched_ms: CPU per frame sent (stat ticks / schedstat) from the scene's third second"
  echo "to its end (schedstat leaves out the threads that ended meanwhile: compare stat);"
  echo "core_per_camera: the share of one core per camera (stat); hwm_kB: peak RSS; mb_day: MB"
  echo "recorded per camera per day (the files' bytes over their duration)."
  echo
  echo "frame-hub --record, N cameras, nobody watching (events found / passes sent; after_light:"
  echo "events that began after the light's step):"
  grep '^record ' "$1"
  echo
  echo "Recording one camera: frame-hub --record (with motion as its MJPEG client) and motion"
  echo "recording that stream (fps: frames in the files over their duration):"
  grep '^motion-record ' "$1"
  echo
  echo "Motion events, one camera: frame-hub (no recording, motion as its MJPEG client) and"
  echo "motion (no movie); starts: seconds from the scene's start:"
  grep '^motion-detect ' "$1"
  echo
  echo "Motion events, one camera: frame-hub alone (no client), this build and the baseline's:"
  grep '^motion-alone ' "$1"
  echo
  echo "Ratios frame-hub / motion (CPU per camera, stat / schedstat; motion-alone: the hub alone"
  echo "against motion's detection above):"
  awk '$1 ~ /^motion-/ {c[$1, $2] = $4; s[$1, $2] = $6}
    END {
      split("motion-record motion-detect", runs, " ")
      for (i = 1; i <= 2; ++i)
        if (c[runs[i], "motion"] > 0)
          printf "  %-22s %.2f / %.2f\n", runs[i], c[runs[i], "hub"] / c[runs[i], "motion"],
            s[runs[i], "hub"] / s[runs[i], "motion"]
      split("after baseline", builds, " ")
      for (i = 1; i <= 2; ++i)
        if (c["motion-detect", "motion"] > 0 && ("motion-alone", builds[i]) in c)
          printf "  motion-alone %-9s %.2f / %.2f\n", builds[i],
            c["motion-alone", builds[i]] / c["motion-detect", "motion"],
            s["motion-alone", builds[i]] / s["motion-detect", "motion"]
    }' "$1"
  echo
  echo "The hub's H.264 encoding in process, one encoder per camera for the recorder and the"
  echo "pre-roll (hub-record-cost 10 1: a moving gradient, every frame changing):"
  cat "$SCRATCH/encoders.out"
}

# ---- frame-hub's resident memory ----
# VmRSS read from outside, each figure a few seconds after the step before it: the hub started
# with its defaults (motion events in memory, a 5 s pre-roll, RTSP on); one camera (a moving
# gradient at 30 fps); one MJPEG client of it; then, in a fresh hub, 200 cameras in step
# (hub-camera-fleet). GStreamer's MJPEG server of the same camera with one client beside it.
hub_memory_run() {
  local name=$1 path=$2 idle camera client fleet
  start_hub "$path"
  sleep 2
  idle=$(rss_kb "$HUB")
  start_senders 2
  wait_cameras 1
  sleep 3
  camera=$(rss_kb "$HUB")
  curl -s -o /dev/null --max-time 6 http://127.0.0.1:8080/camera/127.0.0.2/stream.mjpg &
  local reader=$!
  sleep 4
  client=$(rss_kb "$HUB")
  wait "$reader" || true
  stop_senders
  stop_pid "$HUB"
  start_hub "$path"
  "$B/bench/hub-camera-fleet" 200 10 >/dev/null &
  local cameras=$!
  CHILDREN+=("$cameras")
  sleep 8
  fleet=$(rss_kb "$HUB")
  wait "$cameras" || true
  stop_pid "$HUB"
  printf '%s idle_kB %d one_camera_kB %d first_client_kB %d cameras200_kB %d\n' "$name" \
    "$idle" "$camera" "$client" "$fleet"
}

hub_memory_bench() {
  local results=$SCRATCH/memory-results
  : >"$results"
  log "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  hub_memory_run hub "$B/frame-hub" >>"$results"
  [[ -z $BASELINE_HUB ]] || hub_memory_run baseline "$BASELINE_HUB" >>"$results"
  start_mjpeg_server gstreamer
  "$B/frame-sender" --bind 127.0.0.2 --pattern gradient --fps 30 --quiet 2>/dev/null &
  local sender=$!
  CHILDREN+=("$sender")
  sleep 2
  local before
  before=$(rss_kb "$SERVER")
  timeout 4 "$B/bench/mjpeg-clients" "$SERVER_AT" "$STREAM_PATH" 1 "$SCRATCH/parts" \
    "$SCRATCH/connected" >/dev/null || true
  printf 'gstreamer one_camera_kB %d first_client_kB %d\n' "$before" "$(rss_kb "$SERVER")" \
    >>"$results"
  stop_pid "$sender"
  stop_pid "$SERVER"
  log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "Resident memory (VmRSS, kB):"
  cat "$results"
}

if [[ $WHAT == hub-memory ]]; then
  hub_memory_bench
  exit 0
fi
# ---- frame-hub's encoders: encoding only what someone wants ----
# One camera sending the scene, frame-hub with motion events only (--events, no recording), in
# three setups: the default 5 s pre-roll, --pre-roll 0, and the pre-roll with one RTSP player
# (gst-launch-1.0 rtspsrc ! fakesink, on the senders' cores: it decodes nothing). Each build
# (BASELINE_HUB, then this one) in turn in every round, ENCODE_ROUNDS rounds, the CPU taken from
# the third second to ENCODE_SECONDS; the pre-roll's bytes (/metrics) and the peak memory at the
# end. Then the pre-roll's memory beside motion's: motion on the hub's MJPEG stream with
# pre_capture 150 (5 s at 30 fps) and 0, its resident memory after the same time.
ENCODE_SECONDS=30
ENCODE_ROUNDS=${ENCODE_ROUNDS:-2}
encode_run() {
  local name=$1 path=$2 setup=$3 player=
  local args=(--events "$SCRATCH/encode.db" --rtsp-port 8554)
  [[ $setup != pre-roll-0 ]] || args+=(--pre-roll 0)
  rm -f "$SCRATCH"/encode.db*
  start_hub "$path" "${args[@]}"
  start_scene 1 $((ENCODE_SECONDS + 2))
  if [[ $setup == rtsp-player ]]; then
    "${SENDER_PIN[@]}" gst-launch-1.0 -q rtspsrc location=rtsp://127.0.0.1:8554/127.0.1.2 \
      protocols=tcp latency=0 ! fakesink >"$SCRATCH/player.out" 2>&1 &
    player=$!
    CHILDREN+=("$player")
  fi
  sleep_to 3
  cpu_mark hub "$HUB"
  sleep_to "$ENCODE_SECONDS"
  local figures pre_roll
  figures="$(cpu_figures hub "$HUB" 1) hwm_kB $(hwm_kb "$HUB") rss_kB $(rss_kb "$HUB")"
  pre_roll=$(curl -s --max-time 2 http://127.0.0.1:8080/metrics |
    awk '/^frame_hub_camera_pre_roll_bytes/ {s += $2} END {print s + 0}')
  [[ -z $player ]] || stop_pid "$player"
  wait "$FLEET" || true
  stop_pid "$HUB"
  printf 'encode %s %s %s pre_roll_bytes %s\n' "$setup" "$name" "$figures" "$pre_roll"
}

# motion_pre_capture_run FRAMES: motion detecting on the hub's MJPEG stream with pre_capture
# FRAMES; its resident memory after ENCODE_SECONDS.
motion_pre_capture_run() {
  start_hub "$B/frame-hub" --rtsp-port 0 --pre-roll 0
  start_scene 1 $((ENCODE_SECONDS + 2))
  MOTION_PRE_CAPTURE=$1 start_motion detect
  sleep_to "$ENCODE_SECONDS"
  printf 'pre-capture %s motion rss_kB %s hwm_kB %s\n' "$1" "$(rss_kb "$MOTION")" \
    "$(hwm_kb "$MOTION")"
  stop_pid "$MOTION"
  wait "$FLEET" || true
  stop_pid "$HUB"
}

hub_encode_bench() {
  local results=$SCRATCH/encode-results round setup
  : >"$results"
  local builds=(this "$B/frame-hub")
  [[ -z $BASELINE_HUB ]] || builds=(baseline "$BASELINE_HUB" "${builds[@]}")
  for round in $(seq "$ENCODE_ROUNDS"); do
    for setup in events pre-roll-0 rtsp-player; do
      for ((i = 0; i < ${#builds[@]}; i += 2)); do
        log "round $round: $setup, ${builds[i]}"
        encode_run "${builds[i]}" "${builds[i + 1]}" "$setup" >>"$results"
      done
    done
  done
  for frames in 150 0; do
    log "motion with pre_capture $frames"
    motion_pre_capture_run "$frames" >>"$results"
  done
  log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "One camera sending the scene, motion events only (no recording); cpu_ms / sched_ms: CPU"
  echo "per frame from the scene's third second to its ${ENCODE_SECONDS}th (stat / schedstat);"
  echo "hwm_kB, rss_kB: peak and resident memory at the end; pre_roll_bytes: the pre-roll held"
  echo "(/metrics):"
  grep '^encode ' "$results"
  echo
  echo "Medians over the rounds, this build / baseline (CPU per frame, stat):"
  awk '$1 == "encode" {v[$2, $3] = v[$2, $3] " " $5}
    function median(list,   a, n, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) {t = a[i]; a[i] = a[j]; a[j] = t}
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      split("events pre-roll-0 rtsp-player", setups, " ")
      for (i = 1; i <= 3; ++i) {
        this = median(v[setups[i], "this"]); base = median(v[setups[i], "baseline"])
        if (base > 0) printf "  %-12s %.3f / %.3f ms = %.2f\n", setups[i], this, base, this / base
        else printf "  %-12s %.3f ms\n", setups[i], this
      }
    }' "$results"
  echo
  echo "motion's resident memory with pre_capture 150 (5 s) and 0, detecting on the same stream:"
  grep '^pre-capture ' "$results"
}

if [[ $WHAT == hub-motion ]]; then
  hub_motion_bench
  exit 0
fi
if [[ $WHAT == hub-encode ]]; then
  hub_encode_bench
  exit 0
fi
if [[ $WHAT == hub ]]; then
  hub_bench
  exit 0
fi
if [[ $WHAT == hub-load ]]; then
  hub_load_bench
  exit 0
fi
if [[ $WHAT == hub-ingest ]]; then
  COUNT_FILE=$SCRATCH/ingest-count
  hub_ingest_bench
  exit 0
fi
[[ $WHAT == all || $WHAT == e2e ]] || exit 0

# ---- end-to-end ----
PORT_HEX=07DF # 2015
COUNT="$SCRATCH/count"
# Kernel drops of the socket bound to port 2015 (last column of /proc/net/udp).
udp_drops() { awk -v p=":$PORT_HEX" '$2 ~ p"$" {print $NF; f=1} END {if (!f) print 0}' /proc/net/udp; }
# Bytes waiting in that socket's receive queue.
udp_queued() {
  local hex
  hex=$(awk -v p=":$PORT_HEX" '$2 ~ p"$" {split($5, q, ":"); print q[2]}' /proc/net/udp)
  echo $((16#${hex:-0}))
}
bound() { awk -v p=":$PORT_HEX" '$2 ~ p"$" {f=1} END {exit !f}' /proc/net/udp; }
# What the program under test has shown: frames for the viewer, datagrams / 39 for the floor.
shown() {
  case $KIND in
    viewer) count_in "$COUNT" ;;
    floor) echo $(($(count_in "$COUNT") / 39)) ;;
    *) echo - ;;
  esac
}

start_program() {
  KIND=$1
  : >"$COUNT"
  case $KIND in
    viewer) "$B/bench/frame-viewer-counted" "$COUNT" >/dev/null 2>&1 & ;;
    floor) "$B/bench/bare-receive" "$COUNT" >/dev/null 2>&1 & ;;
    baseline) "$BASELINE_VIEWER" >/dev/null 2>&1 & ;;
    gstreamer)
      gst-launch-1.0 -q udpsrc port=2015 skip-first-bytes=1 ! \
        rawvideoparse width=160 height=120 format=rgb16 framerate=0/1 ! videoconvert ! \
        videoscale method=bilinear ! video/x-raw,width=640,height=480 ! \
        ximagesink sync=false >/dev/null 2>&1 &
      ;;
  esac
  PID=$!
  CHILDREN+=("$PID")
  for _ in $(seq 100); do
    bound && return
    sleep 0.05
  done
  echo "$KIND did not bind port 2015" >&2
  exit 1
}

stop_program() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
}

# send FPS FRAMES: the real sender. Each run is a new sender (a new source port) to the viewer,
# which follows it only once the previous one has been silent for 2 s; so every run but the first
# of a program waits that long first, or the viewer would rightly drop the new sender's frames.
SENDER_SWITCH=2.2
send() {
  "$B/frame-sender" --pattern counter --fps "$1" --frames "$2" --quiet >/dev/null 2>"$SCRATCH/sent"
  log "  $(tail -n 1 "$SCRATCH/sent")"
}

RESULTS="$SCRATCH/results"
: >"$RESULTS"
# measure RUN FPS FRAMES [WAIT]: streams FRAMES frames at FPS to the running program (after the
# sender switch-over time unless WAIT is 0), lets it drain, and records CPU, drops, frames not
# shown and peak RSS over that stretch.
measure() {
  local run=$1 fps=$2 frames=$3
  local t0 n0 s0 d0 t1 n1 s1 d1 not_shown
  ((${4:-1})) && sleep "$SENDER_SWITCH"
  t0=$(cpu_ticks "$PID") n0=$(cpu_ns "$PID") s0=$(shown) d0=$(udp_drops)
  send "$fps" "$frames"
  # Until the program has taken everything (at most 10 s): what is still queued is late, not
  # lost. lag_ms is how long that took after the last frame was sent.
  local sent_at=$EPOCHREALTIME now prev=x
  for _ in $(seq 200); do
    now=$(shown)
    [[ $(udp_queued) == 0 && $now == "$prev" ]] && break
    prev=$now
    sleep 0.05
  done
  local lag_ms
  lag_ms=$(awk -v a="$sent_at" -v b="$EPOCHREALTIME" 'BEGIN {d = (b - a) * 1000 - 50; printf "%d", (d > 0 ? d : 0)}')
  t1=$(cpu_ticks "$PID") n1=$(cpu_ns "$PID") s1=$(shown) d1=$(udp_drops)
  # Per frame shown where the program counts them, else per frame sent.
  local per=$frames
  if [[ $s0 == - ]]; then not_shown=-; else not_shown=$((frames - (s1 - s0))) per=$((s1 - s0)); fi
  ((per > 0)) || per=$frames
  printf '%s %s %s %s %s %s %s %s\n' "$run" "$KIND" "$fps" "$frames" \
    "$(awk -v t="$((t1 - t0))" -v k="$TCK" -v f="$per" 'BEGIN {printf "%.3f", t * 1000 / k / f}')" \
    "$(awk -v c="$((n1 - n0))" -v f="$per" 'BEGIN {printf "%.3f", c / f / 1e6}')" \
    "$((d1 - d0))" "$not_shown $(hwm_kb "$PID") $lag_ms" >>"$RESULTS"
  LAST_LOSS=$((d1 - d0))
  [[ $not_shown == - || $not_shown -eq 0 ]] || LAST_LOSS=$((LAST_LOSS + not_shown))
}

RATES=(120 180 250 300 400 500 600 800 1000)
KINDS=(viewer floor gstreamer)
[[ -z $BASELINE_VIEWER ]] || KINDS+=(baseline)
for kind in "${KINDS[@]}"; do
  log "$kind: 30 fps from start-up"
  start_program "$kind"
  measure startup30 30 300 0
  stop_program

  log "$kind: 60 fps steady"
  start_program "$kind"
  send 60 60
  measure steady60 60 1200
  stop_program

  log "$kind: rising rates"
  start_program "$kind"
  send 60 60
  for fps in "${RATES[@]}"; do
    measure "rate$fps" "$fps" $((fps * 3))
    ((LAST_LOSS == 0)) || break
  done
  stop_program
done

log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "cpu_ms: utime+stime of all threads (/proc/PID/stat) per frame shown (GStreamer: per frame"
echo "sent); sched_ms: the same from the live threads' on-CPU time (schedstat, ns resolution)."
echo "drops: kernel drops on port 2015. not_shown: frames sent minus"
echo "frames shown (viewer: its frame counter; floor: datagrams / 39; GStreamer and baseline: not"
echo "counted, so their CPU is per frame sent). Each run waits until the socket is empty and the"
echo "count stands still (lag_ms after the last frame was sent; the check itself takes 50 ms)."
echo
printf '%-10s %-10s %6s %6s %9s %9s %6s %9s %9s %7s\n' run program fps frames cpu_ms sched_ms \
  drops not_shown hwm_kB lag_ms
while read -r run kind fps frames cpu sched drops not_shown hwm lag; do
  printf '%-10s %-10s %6s %6s %9s %9s %6s %9s %9s %7s\n' "$run" "$kind" "$fps" "$frames" "$cpu" \
    "$sched" "$drops" "$not_shown" "$hwm" "$lag"
done <"$RESULTS"

echo
echo "Ratios of the viewer's CPU per frame (stat / sched):"
for run in startup30 steady60; do
  awk -v r="$run" '$1 == r {c[$2] = $5; s[$2] = $6}
    END {
      if (c["floor"] > 0 && c["gstreamer"] > 0)
        printf "  %-10s viewer/floor %.2f / %.2f   viewer/gstreamer %.2f / %.2f\n", r,
          c["viewer"] / c["floor"], s["viewer"] / s["floor"],
          c["viewer"] / c["gstreamer"], s["viewer"] / s["gstreamer"]
      if (c["baseline"] > 0)
        printf "  %-10s viewer/baseline %.2f / %.2f\n", r, c["viewer"] / c["baseline"],
          s["viewer"] / s["baseline"]
    }' "$RESULTS"
done
echo
echo "Highest loss-free rate (no drop, every frame shown) of the rates tried:"
for kind in "${KINDS[@]}"; do
  awk -v k="$kind" '$2 == k && $1 ~ /^rate/ {
      if ($7 == 0 && ($8 == "-" || $8 == 0)) best = $3; else if (!bad) bad = $3
    }
    END {printf "  %-10s %s fps%s\n", k, best ? best : "none", bad ? " (loss at " bad ")" : ""}' \
    "$RESULTS"
done

[[ $WHAT != all ]] || hub_bench
