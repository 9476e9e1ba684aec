#!/usr/bin/env bash
# Builds the packages of the programs into build/.
#   scripts/package.sh                    the Debian package, frame-viewer_<version>_<arch>.deb
#   scripts/package.sh --check            then checks it without changing the machine: its
#                                         dependencies resolve here, and the viewer it holds starts
#   scripts/package.sh --install          then installs it with apt-get, starts the installed
#                                         viewer and removes the package again
#   scripts/package.sh --windows          the Windows release, frame-viewer-<version>-win64.zip
#                                         (the viewer, frame-sender and frame-hub), cross-built
#                                         with MinGW-w64 and a static OpenCV
#   scripts/package.sh --windows --check  then checks it: the programs import only Windows' own
#                                         DLLs, and the viewer in it starts under wine
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  echo "usage: $0 [--check | --install] | --windows [--check]" >&2
  exit 2
}
windows=false
if [[ ${1:-} == --windows ]]; then
  windows=true
  shift
fi
mode=${1:-}
(($# <= 1)) || usage
case $mode in
  "" | --check) ;;
  --install) ! $windows || usage ;;
  *) usage ;;
esac

# The DLLs that the Windows programs may import: Windows' own, in every edition (the N editions
# lack Media Foundation's). Everything else (the C++ runtime, OpenCV, libpng, libjpeg-turbo,
# zlib) is linked in. mswsock holds the Winsock extensions that frame-hub's web server accepts
# connections with, iphlpapi the machine's addresses that its page shows cameras to send to.
WINDOWS_SYSTEM_DLLS=(advapi32 comctl32 comdlg32 gdi32 iphlpapi kernel32 msvcrt mswsock ole32
  oleaut32 setupapi shell32 shlwapi user32 ws2_32)
# The programs of the Windows release.
WINDOWS_PROGRAMS=(frame-viewer frame-sender frame-hub)

# crlf < TEXT > TEXT: Windows' Notepad of old shows only CR LF line ends.
crlf() { sed 's/$/\r/'; }

# boost_licence: the copyrights of Boost.Asio and Beast, which frame-hub carries (headers only,
# with the parts of Boost they include), and the Boost Software License, from Debian's file.
boost_licence() {
  local copyright
  copyright=$(dpkg -L "$(dpkg-query -W -f='${Depends}' libboost-dev | sed 's/ .*//; s/,//')" |
    grep '/copyright$')
  echo "Boost.Asio and Boost.Beast, and the parts of Boost they include, all under the Boost"
  echo "Software License; from Debian's $copyright:"
  echo
  awk 'BEGIN { RS = "" } /^Files:\n libs\/(asio|beast)\/\*/ ||
    /^License: BSL-1.0\n Boost Software License/ { print; print "" }' "$copyright"
}

# package_windows: builds the programs with the cross build and zips them with a text for Windows
# users and the licences of what is linked in (or, for headers only, compiled in); sets
# WINDOWS_ZIP to its path.
package_windows() {
  ensure_windows_opencv
  local dir=$BUILD_DIR/windows
  build_programs "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DOpenCV_DIR="$WINDOWS_OPENCV_DIR"

  local version name staging
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  name=frame-viewer-$version-win64
  staging=$(mktemp -d)
  mkdir -p "$staging/$name/licences"
  local program
  for program in "${WINDOWS_PROGRAMS[@]}"; do
    x86_64-w64-mingw32-strip -o "$staging/$name/$program.exe" "$dir/$program.exe"
  done
  local licences=$staging/$name/licences prefix=$WINDOWS_OPENCV_PREFIX
  crlf <"$ROOT/packaging/windows/README.txt" >"$staging/$name/README.txt"
  crlf <"$prefix/LICENSE" >"$licences/OpenCV.txt"
  # OpenCV's core holds Berkeley SoftFloat.
  crlf <"$prefix/share/licenses/opencv4/SoftFloat-COPYING.txt" >"$licences/OpenCV SoftFloat.txt"
  # OpenCV's PNG and JPEG codecs, built from Debian's sources with OpenCV (scripts/lib.sh).
  crlf <"$prefix/share/licenses/libpng1.6/copyright" >"$licences/libpng.txt"
  crlf <"$prefix/share/licenses/libjpeg-turbo/copyright" >"$licences/libjpeg-turbo.txt"
  crlf </usr/share/doc/libz-mingw-w64-dev/copyright >"$licences/zlib.txt"
  # The command lines of frame-sender and frame-hub (headers only).
  crlf </usr/share/doc/libcli11-dev/copyright >"$licences/CLI11.txt"
  boost_licence | crlf >"$licences/Boost.txt"
  # The C runtime's start-up code and winpthreads.
  crlf </usr/share/doc/mingw-w64-common/copyright >"$licences/MinGW-w64 runtime.txt"
  local zip=$BUILD_DIR/$name.zip
  rm -f "$zip"
  (cd "$staging" && zip -qr -X "$zip" "$name")
  rm -rf "$staging"
  log "made ${zip#"$ROOT"/}"
  WINDOWS_ZIP=$zip
}

# check_windows ZIP: unpacks the zip; it holds every program and the licence of every library in
# them, each program imports only Windows' own DLLs, and the viewer prints its four start-up lines
# under wine, in a network namespace and a wine prefix of its own.
check_windows() {
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  unzip -q "$1" -d "$unpacked"
  local program dll licence
  for program in "${WINDOWS_PROGRAMS[@]}"; do
    [[ -f $(echo "$unpacked"/*/"$program.exe") ]] || {
      log "the zip lacks $program.exe"
      return 1
    }
  done
  for licence in OpenCV "OpenCV SoftFloat" libpng libjpeg-turbo zlib CLI11 Boost \
    "MinGW-w64 runtime"; do
    [[ -s $(echo "$unpacked"/*/licences/"$licence.txt") ]] || {
      log "the zip lacks the licence of $licence"
      return 1
    }
  done
  for program in "$unpacked"/*/*.exe; do
    local imports=()
    mapfile -t imports < <(x86_64-w64-mingw32-objdump -p "$program" |
      sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' | tr '[:upper:]' '[:lower:]')
    log "${program##*/} imports ${imports[*]}"
    for dll in "${imports[@]}"; do
      if [[ " ${WINDOWS_SYSTEM_DLLS[*]} " != *" ${dll%.dll} "* ]]; then
        log "${program##*/} imports $dll, which is not one of Windows' own DLLs"
        return 1
      fi
    done
    # Aligned AVX moves fault on Windows' 16-byte aligned stack (see cmake/mingw-w64.cmake).
    if x86_64-w64-mingw32-objdump -d "$program" | grep -qE '\svmov(aps|apd|dqa)\s'; then
      log "${program##*/} holds aligned AVX moves"
      return 1
    fi
  done

  local viewer=("$unpacked"/*/frame-viewer.exe) isolate=(unshare -n) out
  [[ $(id -u) -eq 0 ]] || isolate=(unshare -rn)
  # Wine makes sockets in the wineserver, so the prefix's wineserver must start inside the
  # namespace: a prefix of its own, copied from the cross build's. The viewer runs until it has
  # printed its lines (or 60 s), and half a second more to show that nothing follows.
  local runner=$ROOT/cmake/wine-run.sh prefix=$BUILD_DIR/windows/wine-prefix-copies/zip-check
  "${isolate[@]}" sh -c '"$1" --template "$2" "$3" "$4" >"$5" </dev/null &
    for _ in $(seq 600); do grep -q "Bind done" "$5" && break; sleep 0.1; done
    sleep 0.5; kill $!' \
    sh "$runner" "$BUILD_DIR/windows/wine-prefix" "$prefix" "${viewer[0]}" "$unpacked/out"
  "$runner" --end "$prefix"
  # The Windows console ends lines with CR LF.
  out=$(cat "$unpacked/out")
  out=${out//$'\r\n'/$'\n'}
  if [[ ${out%$'\r'} != $'\nInitialising Winsock...Initialised.\nSocket created.\nBind done' ]]; then
    log "the viewer in the zip did not start under wine; it printed:"
    printf '%s\n' "$out" >&2
    return 1
  fi
  log "the viewer in the zip started under wine"
}

if $windows; then
  ensure_packages "${WINDOWS_TEST_PACKAGES[@]}"
  package_windows
  if [[ $mode == --check ]]; then
    check_windows "$WINDOWS_ZIP"
  fi
  exit 0
fi

ensure_packages "${RUN_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

build_programs "$BUILD_DIR"

log "packaging"
debs=$(cd "$BUILD_DIR" && cpack -G DEB | sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p')
VIEWER_DEB=''
HUB_DEB=''
for deb in $debs; do
  case $(dpkg-deb -f "$deb" Package) in
    frame-viewer) VIEWER_DEB=$deb ;;
    frame-hub) HUB_DEB=$deb ;;
  esac
done
[[ -f $VIEWER_DEB && -f $HUB_DEB ]] || {
  log "cpack did not make both packages, frame-viewer and frame-hub: ${debs:-none}"
  exit 1
}
for deb in "$VIEWER_DEB" "$HUB_DEB"; do
  log "made ${deb#"$ROOT"/}: $(dpkg-deb -f "$deb" Description | head -n 1)"
  log "depends: $(dpkg-deb -f "$deb" Depends)"
done
[[ -n $mode ]] || exit 0

# check_start VIEWER: the viewer starts and prints exactly its four start-up lines. It runs in a
# network namespace of its own, so that port 2015 is free whatever runs on the host.
check_start() {
  local isolate=(unshare -n) out
  [[ $(id -u) -eq 0 ]] || isolate=(unshare -rn)
  out=$(timeout 2 "${isolate[@]}" "$1" </dev/null || true)
  if [[ $out != $'\nInitialising Winsock...Initialised.\nSocket created.\nBind done' ]]; then
    log "$1 did not start; it printed:"
    printf '%s\n' "$out" >&2
    return 1
  fi
  log "$1 started"
}

# hub_session HUB SENDER DIR: run inside a network namespace of its own. Starts HUB there with
# its default ports, fetches its page, its /metrics and /cameras.json, streams 2 s of frames to it
# with SENDER and fetches the camera's snapshot, then stops it with SIGTERM, which must end it with
# status 0. What it fetched and printed is in DIR.
hub_session() {
  local hub=$1 sender=$2 dir=$3 pid status
  ip link set lo up
  "$hub" >"$dir/hub.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "Ctrl+C stops it" "$dir/hub.out" && break
    sleep 0.1
  done
  curl -fsS -o "$dir/page.html" http://127.0.0.1:8080/ &&
    grep -q '<html' "$dir/page.html" &&
    curl -fsS http://127.0.0.1:8080/metrics | grep -q '^frame_hub_uptime_seconds ' &&
    "$sender" --frames 60 --quiet >/dev/null 2>&1 &&
    curl -fsS http://127.0.0.1:8080/cameras.json | grep -q '"id":"127.0.0.1"' &&
    curl -fsS -o "$dir/snapshot.png" http://127.0.0.1:8080/snapshot.png &&
    [[ $(head -c 8 "$dir/snapshot.png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
    echo "a request to the hub failed" >>"$dir/hub.out"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [[ $status -eq 0 ]] || echo "the hub ended with status $status after SIGTERM" >>"$dir/hub.out"
  ! grep -q "failed\|ended with status" "$dir/hub.out"
}

# check_hub_runs HUB SENDER: the hub starts on its default ports in a network namespace of its
# own, serves its page, /metrics, a camera that SENDER streams and its snapshot, and stops with
# status 0 on SIGTERM.
check_hub_runs() {
  local isolate=(unshare -n) dir
  [[ $(id -u) -eq 0 ]] || isolate=(unshare -rn)
  dir=$(mktemp -d)
  if ! "${isolate[@]}" bash -c "$(declare -f hub_session); hub_session \"\$@\"" bash "$1" "$2" \
    "$dir"; then
    log "$1 did not serve its page, a camera and its snapshot, or did not stop; it printed:"
    cat "$dir/hub.out" >&2
    rm -rf "$dir"
    return 1
  fi
  rm -rf "$dir"
  log "$1 served its page, /metrics, a camera from $2 and its snapshot, and stopped"
}

# check_contents DEB FILE...: DEB holds each FILE (./usr/bin/frame-hub); its programs, under
# ./usr/bin, are those of the FILEs.
check_contents() {
  local deb=$1 contents file
  shift
  contents=$(dpkg-deb -c "$deb")
  for file in "$@"; do
    grep -qF " $file" <<<"$contents" || {
      log "${deb##*/} lacks $file"
      exit 1
    }
  done
  for file in $(sed -n 's|.* \./usr/bin/\([^/]\{1,\}\)$|./usr/bin/\1|p' <<<"$contents"); do
    [[ " $* " == *" $file "* ]] || {
      log "${deb##*/} holds $file, which is another package's"
      exit 1
    }
  done
}

# check_depends DEB NEEDED FORBIDDEN: DEB's Depends name a package matching each pattern of
# NEEDED and none matching FORBIDDEN (extended regular expressions over the package names), and
# docs/installing.md names each of its dependencies: a change of what the programs link must
# show there.
check_depends() {
  local deb=$1 needed=$2 forbidden=$3 names pattern dependency
  names=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n' | sed 's/(.*)//; s/ //g')
  for pattern in $needed; do
    grep -Eqx "$pattern" <<<"$names" || {
      log "${deb##*/} does not depend on $pattern"
      exit 1
    }
  done
  if grep -Ex "$forbidden" <<<"$names" >&2; then
    log "${deb##*/} depends on the above"
    exit 1
  fi
  for dependency in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//'); do
    grep -q "\`$dependency\`" "$ROOT/docs/installing.md" || {
      log "docs/installing.md does not name the dependency $dependency of ${deb##*/}"
      exit 1
    }
  done
}

# What a display brings, which the hub must do without: OpenCV's GUI module and video I/O, Qt,
# GTK, X and OpenGL.
DESKTOP_PACKAGES='libopencv-(highgui|videoio).*|libqt.*|qt.*|libgtk.*|libx11.*|libxcb.*|libgl[^i].*|libopengl.*|libegl.*'
# What installing the hub on a machine with nothing installed brings, at any depth, must hold none
# of OpenCV's GUI module or Qt, which the viewer's package brings. Debian's packages bring some of
# a desktop all the same, which the hub never loads: libopencv-core406 needs libglx0, OpenGL's
# dispatcher, and with it Mesa, and gstreamer1.0-plugins-bad (the hub's h264parse) needs GTK 3.
DESKTOP_STACK='libopencv-highgui.*|libqt.*|qt.*-.*'

# check_hub_links DEB ROOT: the hub under ROOT links OpenCV's core, image processing and image
# codecs alone of OpenCV, and nothing of Qt, GTK, X or OpenGL; installed alone on an empty
# system, its package brings neither OpenCV's GUI module nor Qt.
check_hub_links() {
  local needed forbidden brought
  needed=$(readelf -d "$2/usr/bin/frame-hub" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  forbidden=$(grep -E '^lib(opencv_(highgui|videoio)|Qt|gtk|gdk|X11|xcb|GL|OpenGL|EGL)' <<<"$needed" || true)
  if [[ -n $forbidden ]]; then
    log "frame-hub links ${forbidden//$'\n'/ }"
    exit 1
  fi
  grep -E '^libopencv_' <<<"$needed" | grep -Evx 'libopencv_(core|imgproc|imgcodecs)\.so\..*' && {
    log "frame-hub links the OpenCV modules above besides core, imgproc and imgcodecs"
    exit 1
  }
  # An empty list of installed packages: apt takes the machine for one with nothing on it.
  local empty
  empty=$(mktemp)
  brought=$(apt-get install --simulate --no-install-recommends -o Dir::State::status="$empty" \
    "$1" 2>&1 | sed -n 's/^Inst \([^ ]*\) .*/\1/p')
  rm -f "$empty"
  [[ -n $brought ]] || {
    log "apt did not say what installing ${1##*/} on an empty system brings"
    exit 1
  }
  if grep -Ex "$DESKTOP_STACK" <<<"$brought" >&2; then
    log "installing ${1##*/} alone brings the packages above"
    exit 1
  fi
  log "frame-hub links $(grep -c . <<<"$needed") libraries, no GUI; installed alone its package" \
    "brings $(grep -c . <<<"$brought") packages, neither OpenCV's GUI module nor Qt"
}

# check_docs DEB ROOT: ROOT holds DEB's copyright in Debian's machine-readable form and its
# changelog, gzipped, whose newest entry is DEB's version, in usr/share/doc/PACKAGE.
check_docs() {
  local package version doc
  package=$(dpkg-deb -f "$1" Package)
  version=$(dpkg-deb -f "$1" Version)
  doc=$2/usr/share/doc/$package
  /usr/bin/python3 -c 'import sys
from debian.copyright import Copyright
with open(sys.argv[1]) as f:
    Copyright(f, strict=True)' "$doc/copyright" || {
    log "$doc/copyright is not a machine-readable copyright file"
    exit 1
  }
  local changelog
  changelog=$(mktemp)
  gzip -dc "$doc/changelog.gz" >"$changelog" || {
    log "$package has no $doc/changelog.gz"
    exit 1
  }
  if [[ $(dpkg-parsechangelog -l "$changelog" -S Version) != "$version" ||
    $(dpkg-parsechangelog -l "$changelog" -S Source) != frame-viewer ]]; then
    log "the changelog of $package does not start with frame-viewer ($version)"
    rm -f "$changelog"
    exit 1
  fi
  rm -f "$changelog"
}

# check_conffiles DEB: every file that DEB installs under /etc is one of its conffiles.
check_conffiles() {
  local file conffiles
  conffiles=$(dpkg-deb -I "$1" conffiles 2>/dev/null || true)
  for file in $(dpkg-deb -c "$1" | sed -n 's|.* \./\(etc/.*[^/]\)$|/\1|p'); do
    grep -qx "$file" <<<"$conffiles" || {
      log "$file is not a conffile of ${1##*/} (cmake/debian/conffiles)"
      exit 1
    }
  done
}

MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check_contents "$VIEWER_DEB" ./usr/bin/frame-viewer ./usr/bin/frame-sender ./usr/bin/frame-probe \
  "./usr/lib/$MULTIARCH/wireshark/plugins/frame_stream.lua" \
  ./usr/lib/sysctl.d/60-frame-viewer.conf ./usr/share/man/man1/frame-viewer.1.gz \
  ./usr/share/doc/frame-viewer/copyright ./usr/share/doc/frame-viewer/changelog.gz
check_contents "$HUB_DEB" ./usr/bin/frame-hub ./usr/lib/systemd/system/frame-hub.service \
  ./etc/default/frame-hub ./usr/lib/sysctl.d/60-frame-hub.conf \
  ./usr/share/man/man1/frame-hub.1.gz ./usr/share/doc/frame-hub/copyright \
  ./usr/share/doc/frame-hub/changelog.gz
# Each says what it is in its summary, the line that apt lists it with.
if [[ $(dpkg-deb -f "$VIEWER_DEB" Description | head -n 1) == \
  "$(dpkg-deb -f "$HUB_DEB" Description | head -n 1)" ]]; then
  log "frame-viewer and frame-hub have one summary"
  exit 1
fi
check_depends "$VIEWER_DEB" 'libopencv-core.* libopencv-imgproc.* libopencv-highgui.* libpcap.* libxcb.*' \
  'frame-hub|libgst.*|libx264.*|libmosquitto.*|libsqlite3.*'
check_depends "$HUB_DEB" 'libopencv-core.* libopencv-imgproc.* libgstrtspserver.* libx264.*' \
  "$DESKTOP_PACKAGES|frame-viewer"
for deb in "$VIEWER_DEB" "$HUB_DEB"; do check_conffiles "$deb"; done
log "frame-viewer: the viewer, sender, probe and dissector; frame-hub: the hub and its service"

# check_sysctl ROOT FILE: ROOT holds the sysctl file usr/lib/sysctl.d/FILE, and it raises
# net.core.rmem_max to 4 MiB.
check_sysctl() {
  local value file=$1/usr/lib/sysctl.d/$2
  value=$(sed -n 's/^net\.core\.rmem_max *= *\([0-9]*\)$/\1/p' "$file" 2>/dev/null)
  if [[ -z $value ]] || ((value < 4194304)); then
    log "$file does not raise net.core.rmem_max to 4 MiB"
    return 1
  fi
}
# check_hub_service DEB ROOT: the hub's settings are a conffile, its unit runs the installed hub
# with them, unprivileged and confined, and nothing in the package enables or starts it.
check_hub_service() {
  local unit=$2/usr/lib/systemd/system/frame-hub.service setting
  for conffile in /etc/default/frame-hub /etc/frame-hub/frame-hub.yml; do
    dpkg-deb -I "$1" conffiles 2>/dev/null | grep -qx "$conffile" || {
      log "$conffile is not a conffile of the package"
      exit 1
    }
  done
  # shellcheck disable=SC2016 # the unit's own variable, as written in it
  for setting in 'ExecStart=/usr/bin/frame-hub --config /etc/frame-hub/frame-hub.yml $FRAME_HUB_OPTIONS' \
    'ExecReload=/bin/kill -HUP $MAINPID' \
    'EnvironmentFile=-/etc/default/frame-hub' DynamicUser=yes NoNewPrivileges=yes \
    ProtectSystem=strict PrivateTmp=yes CapabilityBoundingSet= StateDirectory=frame-hub; do
    grep -qxF "$setting" "$unit" || {
      log "frame-hub.service lacks $setting"
      exit 1
    }
  done
  if dpkg-deb -I "$1" postinst | grep -Eq 'systemctl|deb-systemd|invoke-rc|frame-hub\.service'; then
    log "the package's postinst enables or starts frame-hub.service"
    exit 1
  fi
  # By default the hub is for this machine alone.
  grep -qx 'FRAME_HUB_OPTIONS=""' "$2/etc/default/frame-hub" || {
    log "/etc/default/frame-hub gives the hub options by default"
    exit 1
  }
  log "frame-hub.service: disabled, unprivileged, settings in /etc/default/frame-hub"
}

# check_manual_pages ROOT: each program under ROOT/usr/bin has its page in section 1, gzipped as
# Debian installs them; man renders it without a warning, and the page of each companion names
# every option that the program's --help lists (the viewer takes none).
check_manual_pages() {
  local program name page text options option
  for program in "$1"/usr/bin/*; do
    name=${program##*/}
    page=$1/usr/share/man/man1/$name.1.gz
    [[ -f $page ]] || {
      log "the package has no manual page for $name"
      exit 1
    }
    # groff's warnings (--warnings) go to standard error: any of them fails the check. The page
    # is rendered in the C locale, where its hyphens stay ASCII as --help prints them.
    text=$(LC_ALL=C MANWIDTH=200 man --warnings -l "$page" 2>"$1/man-warnings") || {
      log "man cannot render $page"
      exit 1
    }
    if [[ -s $1/man-warnings || $text != *NAME* ]]; then
      log "man -l $name.1.gz rendered with warnings or no NAME section:"
      cat "$1/man-warnings" >&2
      exit 1
    fi
    [[ $name == frame-viewer ]] && continue
    # The options as a user reads them, not as CLI11 types and cross-checks them.
    if grep -En '(INT|UINT|FLOAT|TEXT)(:| in |=)|Excludes:|Needs:' <<<"$text" >&2; then
      log "the manual page of $name lists its options with the help generator's noise above"
      exit 1
    fi
    options=$("$program" --help | sed -n 's/^ *\(-[a-z],\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p')
    [[ -n $options ]] || {
      log "$name --help lists no options"
      exit 1
    }
    for option in $options; do
      # As a word of its own: --port is not named by --http-port.
      grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|\$)" <<<"$text" || {
        log "the manual page of $name does not name $option, which its --help lists"
        exit 1
      }
    done
  done
  # The hub's page lists every address it serves.
  if [[ -f $1/usr/share/man/man1/frame-hub.1.gz ]]; then
    text=$(LC_ALL=C MANWIDTH=200 man -l "$1/usr/share/man/man1/frame-hub.1.gz" 2>/dev/null)
    for option in / /live /cameras.json /camera/ID/stream.mjpg /camera/ID/snapshot.png \
      /camera/ID/snapshot.jpg /events.json /events/N/thumbnail.jpg /events/N/clip.mp4 /metrics \
      /camera/ID/recordings.json /recordings/ID/YYYY-MM-DD/HH-MM-SS.mp4 /camera/ID/clip.mp4 \
      /camera/ID/timelapse.mp4; do
      grep -qE -- "(^| )$option([ ?,]|\$)" <<<"$text" || {
        log "the manual page of frame-hub does not list $option"
        exit 1
      }
    done
  fi
  log "manual pages: $(cd "$1/usr/share/man/man1" && echo *), each renders and names its options"
}

# check_sysctl_applied DEB FILE: DEB's postinst applies its sysctl file on installation.
check_sysctl_applied() {
  dpkg-deb -I "$1" postinst | grep -q "$2" || {
    log "${1##*/} applies no sysctl setting on installation"
    exit 1
  }
}

if [[ $mode == --check ]]; then
  # Each package on its own: its dependencies resolve here (a simulation needs no root), and
  # unpacked into a folder of its own, its programs run.
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  for deb in "$VIEWER_DEB" "$HUB_DEB"; do
    apt-get install --simulate -qq "$deb" >/dev/null
    package=$(dpkg-deb -f "$deb" Package)
    mkdir "$unpacked/$package"
    dpkg-deb -x "$deb" "$unpacked/$package"
    check_sysctl "$unpacked/$package" "60-$package.conf"
    check_sysctl_applied "$deb" "60-$package.conf"
    check_docs "$deb" "$unpacked/$package"
    check_manual_pages "$unpacked/$package"
  done
  log "each package: its copyright, changelog, sysctl file and manual pages"
  check_start "$unpacked/frame-viewer/usr/bin/frame-viewer"
  check_hub_service "$HUB_DEB" "$unpacked/frame-hub"
  check_hub_links "$HUB_DEB" "$unpacked/frame-hub"
  check_hub_runs "$unpacked/frame-hub/usr/bin/frame-hub" "$unpacked/frame-viewer/usr/bin/frame-sender"
  exit 0
fi

# --install: each package installed on its own with apt-get, what it installed run, and purged
# again (its conffiles too), the other package not installed meanwhile.
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for package in frame-viewer frame-hub; do
  if installed "$package"; then
    log "$package is installed already: remove it first (sudo apt-get purge $package)"
    exit 1
  fi
done
for deb in "$VIEWER_DEB" "$HUB_DEB"; do
  package=$(dpkg-deb -f "$deb" Package)
  remove() { "${sudo[@]}" apt-get purge -y -qq "$package" >/dev/null; }
  "${sudo[@]}" apt-get install -y -qq "$deb" >/dev/null
  trap remove EXIT
  for other in frame-viewer frame-hub; do
    if [[ $other != "$package" ]] && installed "$other"; then
      log "installing $package brought $other"
      exit 1
    fi
  done
  if [[ $package == frame-viewer ]]; then
    check_start "$(command -v frame-viewer)"
  else
    check_hub_runs "$(command -v frame-hub)" "$(command -v frame-sender || echo "$BUILD_DIR/frame-sender")"
  fi
  check_sysctl / "60-$package.conf"
  rmem_max=$(cat /proc/sys/net/core/rmem_max)
  if ((rmem_max < 4194304)); then
    # Inside a container the kernel's setting is out of reach, and postinst leaves it.
    if "${sudo[@]}" sysctl -q -w "net.core.rmem_max=$rmem_max" 2>/dev/null; then
      log "net.core.rmem_max is still $rmem_max after the installation of $package"
      exit 1
    fi
    log "note: net.core.rmem_max ($rmem_max) cannot be set here, so the installation left it"
  fi
  log "$package installed on its own; net.core.rmem_max is $rmem_max"
  trap - EXIT
  remove
  if [[ -e /usr/lib/sysctl.d/60-$package.conf ]]; then
    log "/usr/lib/sysctl.d/60-$package.conf is left after removal"
    exit 1
  fi
  log "$package removed; net.core.rmem_max stays $(cat /proc/sys/net/core/rmem_max) until the next boot"
done
