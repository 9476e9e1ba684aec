#!/usr/bin/env bash
# Builds the Debian package of the programs into build/ (frame-viewer_<version>_<arch>.deb).
#   scripts/package.sh            builds the package
#   scripts/package.sh --check    then checks it without changing the machine: its dependencies
#                                 resolve here, and the viewer it holds starts
#   scripts/package.sh --install  then installs it with apt-get, starts the installed viewer and
#                                 removes the package again
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mode=${1:-}
case $mode in
  "" | --check | --install) ;;
  *)
    echo "usage: $0 [--check | --install]" >&2
    exit 2
    ;;
esac

ensure_packages "${RUN_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

# A fresh build folder gets the programs only; one that scripts/test.sh made keeps its tests.
options=(-DCMAKE_BUILD_TYPE=Release)
[[ -f $BUILD_DIR/CMakeCache.txt ]] || options+=(-DBUILD_TESTING=OFF)
build "$BUILD_DIR" "${options[@]}"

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

# The companion programs and the dissector come along.
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/frame-sender ./usr/bin/frame-probe \
  "./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/frame_stream.lua"; do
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

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
if [[ $mode == --check ]]; then
  "${sudo[@]}" apt-get install --simulate -qq "$deb" >/dev/null
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  dpkg-deb -x "$deb" "$unpacked"
  check_start "$unpacked/usr/bin/frame-viewer"
else
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get install -y -qq "$deb" >/dev/null
  trap '"${sudo[@]}" apt-get remove -y -qq frame-viewer >/dev/null' EXIT
  check_start "$(command -v frame-viewer)"
fi
