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
# connections with.
WINDOWS_SYSTEM_DLLS=(advapi32 comctl32 comdlg32 gdi32 kernel32 msvcrt mswsock ole32 oleaut32
  setupapi shell32 shlwapi user32 ws2_32)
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
deb=$(cd "$BUILD_DIR" && cpack -G DEB | sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p')
[[ -f $deb ]] || {
  log "cpack made no package"
  exit 1
}
log "made ${deb#"$ROOT"/}"
log "depends: $(dpkg-deb -f "$deb" Depends)"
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

# The companion programs, the dissector, and the hub's service and its settings come along.
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/frame-sender ./usr/bin/frame-probe ./usr/bin/frame-hub \
  "./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/frame_stream.lua" \
  ./usr/lib/systemd/system/frame-hub.service ./etc/default/frame-hub ./etc/frame-hub/frame-hub.yml; do
  grep -qF " $file" <<<"$contents" || {
    log "the package lacks $file"
    exit 1
  }
done

for library in libopencv-core libopencv-imgproc libopencv-highgui libpcap; do
  dpkg-deb -f "$deb" Depends | grep -q "$library" || {
    log "the package does not depend on $library"
    exit 1
  }
done
# docs/installing.md lists the package's dependencies; a change of what the programs link must
# show there.
for dependency in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//'); do
  grep -q "\`$dependency\`" "$ROOT/docs/installing.md" || {
    log "docs/installing.md does not name the package's dependency $dependency"
    exit 1
  }
done

SYSCTL_FILE=usr/lib/sysctl.d/60-frame-viewer.conf
# check_sysctl ROOT: ROOT holds the sysctl file, and it raises net.core.rmem_max to 4 MiB.
check_sysctl() {
  local value
  value=$(sed -n 's/^net\.core\.rmem_max *= *\([0-9]*\)$/\1/p' "$1/$SYSCTL_FILE" 2>/dev/null)
  if [[ -z $value ]] || ((value < 4194304)); then
    log "$1/$SYSCTL_FILE does not raise net.core.rmem_max to 4 MiB"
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
  if dpkg-deb -I "$1" postinst | grep -Eq 'systemctl|deb-systemd|frame-hub'; then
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
  log "manual pages: $(cd "$1/usr/share/man/man1" && echo *), each renders and names its options"
}

if [[ $mode == --check ]]; then
  # A simulation needs no root.
  apt-get install --simulate -qq "$deb" >/dev/null
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  dpkg-deb -x "$deb" "$unpacked"
  check_sysctl "$unpacked"
  dpkg-deb -I "$deb" postinst | grep -q "60-frame-viewer.conf" || {
    log "the package applies no sysctl setting on installation"
    exit 1
  }
  check_start "$unpacked/usr/bin/frame-viewer"
  check_manual_pages "$unpacked"
  check_hub_service "$deb" "$unpacked"
  exit 0
fi

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
remove() { "${sudo[@]}" apt-get remove -y -qq frame-viewer >/dev/null; }
"${sudo[@]}" apt-get install -y -qq "$deb" >/dev/null
trap remove EXIT
check_start "$(command -v frame-viewer)"
check_sysctl /
rmem_max=$(cat /proc/sys/net/core/rmem_max)
if ((rmem_max < 4194304)); then
  # Inside a container the kernel's setting is out of reach, and postinst leaves it.
  if "${sudo[@]}" sysctl -q -w "net.core.rmem_max=$rmem_max" 2>/dev/null; then
    log "net.core.rmem_max is still $rmem_max after the installation"
    exit 1
  fi
  log "note: net.core.rmem_max ($rmem_max) cannot be set here, so the installation left it"
fi
log "net.core.rmem_max is $rmem_max"
trap - EXIT
remove
if [[ -e /$SYSCTL_FILE ]]; then
  log "/$SYSCTL_FILE is left after removal"
  exit 1
fi
log "removed; net.core.rmem_max stays $(cat /proc/sys/net/core/rmem_max) until the next boot"
