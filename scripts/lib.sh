# Shared by the scripts in this folder: package installation and the build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

# What building and running the viewer and the sender needs. OpenCV's CMake package
# (OpenCVConfig.cmake) comes only with libopencv-dev, which brings every module's -dev package;
# the viewer checks for an X display with libxcb; frame-probe and frame-sender --replay read and
# write captures with libpcap. frame-hub's web server is Boost.Beast (headers only); its RTSP
# outlet is GStreamer's RTSP server (its -dev package brings the base libraries' headers: appsrc,
# video, RTSP messages) encoding with x264enc (plugins-ugly), converting with videoconvert
# (plugins-base) and packing RTP with rtph264pay (plugins-good); every camera's one encoder for
# its recording and its events' clips is libx264 itself (libx264-dev); its segments and clips
# are fragmented MP4 made with FFmpeg's MP4 muxer (libavformat-dev), the recordings read back
# for clips with qtdemux (plugins-good) and h264parse (plugins-bad), and its time-lapses decode
# with avdec_h264 (libav). Its motion events are kept in SQLite (libsqlite3-dev); it talks MQTT
# with libmosquitto (libmosquitto-dev); it reads its configuration file (--config, YAML) with
# yaml-cpp (libyaml-cpp-dev). Its snapshots, MJPEG and thumbnails are made with
# libjpeg-turbo and libpng (libjpeg-dev, libpng-dev); its HTTPS (the web server's, Asio's SSL stream, and
# the alerts') goes through OpenSSL (libssl-dev), the alerts checked against the system's certificates (ca-certificates). Its WebRTC (WHEP) is
# webrtcbin (libgstreamer-plugins-bad1.0-dev, its library and headers) with libnice's ICE
# elements (gstreamer1.0-nice).
RUN_PACKAGES=(cmake g++ make pkg-config libopencv-dev libcli11-dev libxcb1-dev libpcap-dev
  libboost-dev libgstrtspserver-1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav libx264-dev
  libavformat-dev libsqlite3-dev libmosquitto-dev libjpeg-dev libpng-dev libssl-dev
  ca-certificates libyaml-cpp-dev libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice)
# What the tests need on top: tshark runs the Wireshark dissector (editcap, from
# wireshark-common, converts captures to pcapng), nftables sets the firewall rule of the
# diagnosis test, util-linux's setpriv drops root for the test of a capture without the right,
# libfaketime runs a program's wall clock fast. The hub's clients: ffprobe (ffmpeg) for MJPEG and
# RTSP, gst-launch-1.0 (gstreamer1.0-tools) with rtspsrc and libav's H.264 decoder
# (gstreamer1.0-libav), and chromium, which loads the hub's page headless. prometheus brings
# promtool, which checks the hub's /metrics; mosquitto and mosquitto-clients, the broker and the
# subscriber of the hub's MQTT test. openssl makes the test CAs and certificates of the HTTPS
# alerts' test, whose receiver is a python3 script; python3-aiortc plays the hub's WebRTC (WHEP)
# in another. nodejs runs the tests of the page's logic
# (`node --test`, Node 18 or later). nginx and caddy run in front of the hub with the manual's
# configurations; nginx's RTMP module (libnginx-mod-rtmp) and srt-live-transmit (srt-tools)
# take what --push sends. The HTTPS tests fetch with curl and openssl s_client. ccache keeps what the four builds of a run compiled (in ~/.cache/ccache), so
# that the next run on the machine compiles only what changed.
TEST_PACKAGES=(googletest libgtest-dev libbenchmark-dev libx11-dev xvfb clang
  libclang-rt-dev clang-format iproute2 tshark nftables util-linux libfaketime ffmpeg
  gstreamer1.0-tools gstreamer1.0-libav chromium prometheus mosquitto mosquitto-clients openssl
  python3 python3-aiortc nodejs nginx caddy libnginx-mod-rtmp srt-tools curl ccache)
# The Windows stage of the tests: a MinGW-w64 cross build (GoogleTest from the sources in the
# package googletest) run under wine (wine64 holds the loader, wine the command).
WINDOWS_TEST_PACKAGES=(g++-mingw-w64-x86-64-posix googletest wine64 wine)
# What the Windows programs need on top: OpenCV built from Debian's source (dpkg-source unpacks
# it) against Debian's MinGW-w64 zlib, and the tools of the Windows release zip.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix cmake make dpkg-dev libopencv-dev
  libz-mingw-w64-dev binutils-mingw-w64-x86-64 zip unzip)
# What scripts/package.sh needs on top of RUN_PACKAGES: dpkg-shlibdeps finds the package's
# dependencies, CPack uses file to find the programs it hands to it, help2man makes the companion
# programs' manual pages from their --help, and man (man-db) renders every page in the check;
# python3-debian reads the packages' copyright files as Debian's tools do; the hub unpacked from
# its package serves curl in a network namespace whose loopback ip (iproute2) brings up.
PACKAGE_PACKAGES=(dpkg-dev file help2man man-db python3-debian curl iproute2)
# What scripts/screenshots.sh needs on top of RUN_PACKAGES: a virtual X server for the viewer's
# window, xwininfo (x11-utils) to find it, ffmpeg to grab it, chromium for the hub's page, curl to
# wait for its cameras, and ip (iproute2) to bring up the loopback of its network namespace.
SCREENSHOT_PACKAGES=(xvfb x11-utils ffmpeg chromium curl iproute2)

log() { printf '==> %s\n' "$*" >&2; }

# stage NAME: ends the stage before it, printing its time, and starts the one called NAME.
# stage_table: ends the last stage and prints every stage's time and the total; scripts call it
# when they end, also on failure, so that a failed run still says where its time went.
STAGE_NAMES=()
STAGE_SECONDS=()
STAGE_STARTED=
stage() {
  stage_end
  STAGE_NAMES+=("$1")
  STAGE_STARTED=$SECONDS
  log "$1"
}
stage_end() {
  [[ -n $STAGE_STARTED ]] || return 0
  local took=$((SECONDS - STAGE_STARTED))
  STAGE_SECONDS+=("$took")
  STAGE_STARTED=
  log "${STAGE_NAMES[-1]}: $(format_seconds "$took")"
}
stage_table() {
  stage_end
  ((${#STAGE_NAMES[@]})) || return 0
  local i total=0
  printf '\n%-60s %9s\n' "stage" "time" >&2
  for i in "${!STAGE_SECONDS[@]}"; do
    printf '%-60s %9s\n' "${STAGE_NAMES[i]}" "$(format_seconds "${STAGE_SECONDS[i]}")" >&2
    total=$((total + STAGE_SECONDS[i]))
  done
  printf '%-60s %9s\n' "total" "$(format_seconds "$total")" >&2
}
# start_scratch: SCRATCH, a temporary folder, and CHILDREN, an array to which the caller adds the
# processes it starts in the background; at exit the processes are ended and the folder removed.
start_scratch() {
  SCRATCH=$(mktemp -d)
  CHILDREN=()
  trap end_scratch EXIT
}
end_scratch() {
  local pid
  for pid in "${CHILDREN[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$SCRATCH"
}

# hub_demo_start DIR [HUB OPTION...]: the demonstration of scripts/run.sh --hub-demo, in the
# background: frame-hub recording into DIR, and two cameras, "bars" (colour bars from 127.0.0.2)
# and "gradient" (a gradient from 127.0.0.3 that moves for 10 s at a time, with a pause of 1.5 s
# between, so that the page lists motion events with their clips as they come). With a hold of
# 1 s each burst of movement is one event, ended in the pause, which is too short for the camera
# to be called "no signal" (2 s). Sets HUB_DEMO_PIDS: the hub, the bars' sender, the gradient's
# loop (which ends its sender when it is ended).
hub_demo_start() {
  local dir=$1
  shift
  "$BUILD_DIR/frame-hub" --name 127.0.0.2=bars --name 127.0.0.3=gradient --record "$dir" \
    --motion-hold 1 "$@" &
  HUB_DEMO_PIDS=($!)
  "$BUILD_DIR/frame-sender" --bind 127.0.0.2 --pattern bars --quiet 2>/dev/null &
  HUB_DEMO_PIDS+=($!)
  (
    sender=
    trap '[[ -z $sender ]] || kill "$sender" 2>/dev/null; exit 0' TERM
    while :; do
      "$BUILD_DIR/frame-sender" --bind 127.0.0.3 --pattern gradient --frames 300 --quiet 2>/dev/null &
      sender=$!
      wait "$sender" || true
      sender=
      sleep 1.5 &
      wait $! || true
    done
  ) &
  HUB_DEMO_PIDS+=($!)
}

format_seconds() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# Installs the named Debian packages that are missing, with apt-get (through sudo when not root).
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # wireshark-common (with tshark) asks whether ordinary users may capture; the answer is no, so
  # that the question never waits for one.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    "${sudo[@]}" debconf-set-selections
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The compiler runs through ccache when it is installed: a build folder made afresh, or a build
# of the same sources again, then compiles only what the cache does not hold.
compiler_launcher() {
  if command -v ccache >/dev/null; then
    echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  else
    echo -DCMAKE_CXX_COMPILER_LAUNCHER=
  fi
}

# build DIR [cmake options...]: configures and builds the project into DIR.
build() {
  local dir=$1
  shift
  log "building in ${dir#"$ROOT"/}"
  cmake -S "$ROOT" -B "$dir" "$(compiler_launcher)" "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}

# build_programs DIR [CMAKE_OPTION...]: builds the programs (Release) into DIR. A fresh build
# folder gets the programs only; one that scripts/test.sh made keeps its tests.
build_programs() {
  local dir=$1
  shift
  local options=(-DCMAKE_BUILD_TYPE=Release "$@")
  [[ -f $dir/CMakeCache.txt ]] || options+=(-DBUILD_TESTING=OFF)
  build "$dir" "${options[@]}"
}

# The OpenCV modules the programs use, built static for the cross build: the Win32 window of
# highgui, DirectShow capture, PNG and JPEG (frame-hub's snapshots and MJPEG, frame-sender's
# images) and the image formats that need no other library. Media Foundation capture, which would
# also read video files, does not compile with MinGW-w64's COM headers (OpenCV 4.6, GCC 12).
# Everything that would download at configure time is off (IPP, ADE, FFmpeg's DLL), and Debian's
# source has no bundled third-party folder: zlib is Debian's MinGW-w64 one, and libpng and
# libjpeg-turbo, which Debian has no MinGW-w64 package of, are built from Debian's sources first
# (WINDOWS_CODEC_SOURCES) into the same folder.
WINDOWS_OPENCV_OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
  -DBUILD_LIST=core,imgproc,imgcodecs,videoio,highgui
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF
  -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF
  -DENABLE_PRECOMPILED_HEADERS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF
  -DBUILD_ZLIB=OFF -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
  -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a
  -DWITH_PNG=ON -DBUILD_PNG=OFF -DWITH_JPEG=ON -DBUILD_JPEG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF
  -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF -DWITH_IMGCODEC_HDR=ON -DWITH_IMGCODEC_SUNRASTER=ON
  -DWITH_IMGCODEC_PXM=ON -DWITH_IMGCODEC_PFM=ON
  -DWITH_WIN32UI=ON -DWITH_QT=OFF -DWITH_GTK=OFF -DWITH_OPENGL=OFF
  -DWITH_DSHOW=ON -DWITH_MSMF=OFF -DWITH_OBSENSOR=OFF -DWITH_FFMPEG=OFF
  -DWITH_GSTREAMER=OFF -DVIDEOIO_ENABLE_PLUGINS=OFF -DHIGHGUI_ENABLE_PLUGINS=OFF
  -DWITH_IPP=OFF -DWITH_ADE=OFF -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_DIRECTX=OFF
  -DWITH_PROTOBUF=OFF -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_VTK=OFF -DWITH_1394=OFF
  -DWITH_TBB=OFF -DWITH_OPENMP=OFF -DWITH_QUIRC=OFF)

# The image libraries built from Debian's sources for the cross build, static, with their own
# programs and tests left out. libjpeg-turbo goes without its SIMD code: that is assembled by nasm,
# outside the toolchain's guard against aligned AVX moves (cmake/mingw-w64.cmake), and the frames
# are small. Each source's debian/copyright is installed beside the libraries for the release zip.
WINDOWS_CODEC_SOURCES=(libpng1.6 libjpeg-turbo)
WINDOWS_LIBPNG_OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF
  -DPNG_EXECUTABLES=OFF -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
  -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a)
WINDOWS_LIBJPEG_OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DENABLE_SHARED=OFF -DENABLE_STATIC=ON
  -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF -DWITH_SIMD=OFF)

# source_version SOURCE: the newest version of the source package SOURCE that apt knows, the one
# that apt-get source fetches.
source_version() {
  local newest= candidate
  for candidate in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p'); do
    if [[ -z $newest ]] || dpkg --compare-versions "$candidate" gt "$newest"; then
      newest=$candidate
    fi
  done
  echo "$newest"
}

# A deb-src entry for Debian's archive, in a file of its own, unless apt already has one.
ensure_deb_src() {
  grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources &&
    return 0
  local codename sudo=()
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  log "adding Debian's source packages to apt (/etc/apt/sources.list.d/debian-src.sources)"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
    "Suites: $codename $codename-updates" 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    "${sudo[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  "${sudo[@]}" apt-get update -qq
}

# ensure_windows_opencv: sets WINDOWS_OPENCV_PREFIX to a static OpenCV for the MinGW-w64 cross
# build, of the same version as the installed libopencv-dev, and WINDOWS_OPENCV_DIR to the folder
# of its OpenCVConfig.cmake. It is built from Debian's source once per machine, into a cache
# folder outside the tree whose name holds the version and a hash of the compiler, the toolchain
# file and the options.
ensure_windows_opencv() {
  ensure_packages "${WINDOWS_PACKAGES[@]}"
  local source version key codec codecs=()
  read -r source version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' libopencv-dev)
  ensure_deb_src
  for codec in "${WINDOWS_CODEC_SOURCES[@]}"; do
    codecs+=("$codec=$(source_version "$codec")")
    [[ ${codecs[-1]} != *= ]] || {
      log "apt has no source package $codec"
      return 1
    }
  done
  key=$(
    {
      x86_64-w64-mingw32-g++-posix --version
      # Without comments, which change no build.
      grep -Ev '^[[:space:]]*(#|$)' "$ROOT/cmake/mingw-w64.cmake"
      printf '%s\n' "${WINDOWS_OPENCV_OPTIONS[@]}" "${codecs[@]}" "${WINDOWS_LIBPNG_OPTIONS[@]}" \
        "${WINDOWS_LIBJPEG_OPTIONS[@]}"
    } | sha256sum | cut -c1-12
  )
  local cache=${XDG_CACHE_HOME:-$HOME/.cache}/frame-viewer
  WINDOWS_OPENCV_PREFIX=$cache/opencv-$version-mingw64-$key
  # Debian's source installs the CMake files as on Linux, in lib/cmake/opencv4.
  WINDOWS_OPENCV_DIR=$WINDOWS_OPENCV_PREFIX/lib/cmake/opencv4
  [[ -f $WINDOWS_OPENCV_PREFIX/.complete ]] && return 0

  mkdir -p "$cache"
  # One build at a time on this machine; a second script waits for it and then uses it.
  exec {lock}>"$cache/.lock"
  flock "$lock"
  if [[ ! -f $WINDOWS_OPENCV_PREFIX/.complete ]]; then
    log "building OpenCV $version for Windows into $WINDOWS_OPENCV_PREFIX"
    log "(once on this machine; several minutes, output in $WINDOWS_OPENCV_PREFIX.log)"
    local started=$SECONDS
    local work
    work=$(mktemp -d "$cache/opencv-build.XXXXXX")
    rm -rf "$WINDOWS_OPENCV_PREFIX"
    if ! build_windows_opencv "$source" "$version" "$work" "${codecs[@]}" >"$WINDOWS_OPENCV_PREFIX.log" 2>&1; then
      tail -n 30 "$WINDOWS_OPENCV_PREFIX.log" >&2
      log "building OpenCV for Windows failed; the whole output is in $WINDOWS_OPENCV_PREFIX.log"
      rm -rf "$work"
      exec {lock}>&-
      return 1
    fi
    rm -rf "$work"
    touch "$WINDOWS_OPENCV_PREFIX/.complete"
    local took=$((SECONDS - started))
    log "built OpenCV for Windows in $((took / 60)) min $((took % 60)) s" \
      "($(du -sh "$WINDOWS_OPENCV_PREFIX" | cut -f1))"
  fi
  exec {lock}>&-
}

# build_windows_opencv SOURCE VERSION WORK CODEC=VERSION...: fetches and unpacks the source
# packages in WORK, builds the image libraries and then OpenCV against them with the toolchain
# file, and installs them all into WINDOWS_OPENCV_PREFIX.
build_windows_opencv() {
  local source=$1 version=$2 work=$3
  shift 3
  local toolchain=-DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/mingw-w64.cmake
  local prefix=-DCMAKE_INSTALL_PREFIX=$WINDOWS_OPENCV_PREFIX
  fetch_source "$work" "$source" "$version" opencv
  local codec
  for codec in "$@"; do
    fetch_source "$work" "${codec%%=*}" "${codec#*=}" "${codec%%=*}"
  done
  cmake -S "$work/libpng1.6" -B "$work/build-libpng" "$toolchain" "$prefix" \
    "${WINDOWS_LIBPNG_OPTIONS[@]}"
  cmake --build "$work/build-libpng" --parallel "$(nproc)" --target install
  cmake -S "$work/libjpeg-turbo" -B "$work/build-libjpeg" "$toolchain" "$prefix" \
    "${WINDOWS_LIBJPEG_OPTIONS[@]}"
  cmake --build "$work/build-libjpeg" --parallel "$(nproc)" --target install
  for codec in libpng1.6 libjpeg-turbo; do
    install -D -m 644 "$work/$codec/debian/copyright" \
      "$WINDOWS_OPENCV_PREFIX/share/licenses/$codec/copyright"
  done
  local lib=$WINDOWS_OPENCV_PREFIX/lib include=$WINDOWS_OPENCV_PREFIX/include
  cmake -S "$work/opencv" -B "$work/build" "$toolchain" "$prefix" \
    "${WINDOWS_OPENCV_OPTIONS[@]}" -DPNG_LIBRARY="$lib/libpng16.a" \
    -DPNG_PNG_INCLUDE_DIR="$include" -DJPEG_LIBRARY="$lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$include"
  cmake --build "$work/build" --parallel "$(nproc)" --target install
}

# fetch_source WORK SOURCE VERSION DIR: fetches the source package SOURCE of VERSION with apt and
# unpacks it, with Debian's changes applied, into WORK/DIR.
fetch_source() {
  (cd "$1" && apt-get source --download-only "$2=$3")
  # apt has checked the files against the archive's signed index.
  dpkg-source --no-check -x "$1/${2}_${3#*:}.dsc" "$1/$4"
}
