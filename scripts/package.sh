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

build_programs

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
# The README lists the package's dependencies; a change of what the programs link must show there.
for dependency in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//'); do
  grep -q "\`$dependency\`" "$ROOT/README.md" || {
    log "README.md does not name the package's dependency $dependency"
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
