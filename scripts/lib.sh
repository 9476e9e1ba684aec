# Shared by the scripts in this folder: package installation and the build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

# What building and running the viewer and the sender needs. OpenCV's CMake package
# (OpenCVConfig.cmake) comes only with libopencv-dev, which brings every module's -dev package;
# the viewer checks for an X display with libxcb; frame-probe and frame-sender --replay read and
# write captures with libpcap.
RUN_PACKAGES=(cmake g++ make pkg-config libopencv-dev libcli11-dev libxcb1-dev libpcap-dev)
# What the tests need on top: tshark runs the Wireshark dissector (editcap, from
# wireshark-common, converts captures to pcapng), nftables sets the firewall rule of the
# diagnosis test, util-linux's setpriv drops root for the test of a capture without the right.
TEST_PACKAGES=(googletest libgtest-dev libbenchmark-dev libx11-dev xvfb clang
  libclang-rt-dev clang-format iproute2 tshark nftables util-linux)
# The Windows stage of the tests: a MinGW-w64 cross build (GoogleTest from the sources in the
# package googletest) run under wine (wine64 holds the loader, wine the command).
WINDOWS_TEST_PACKAGES=(g++-mingw-w64-x86-64-posix googletest wine64 wine)
# What scripts/package.sh needs on top of RUN_PACKAGES: dpkg-shlibdeps finds the package's
# dependencies, and CPack uses file to find the programs it hands to it.
PACKAGE_PACKAGES=(dpkg-dev file)

log() { printf '==> %s\n' "$*" >&2; }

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

# build DIR [cmake options...]: configures and builds the project into DIR.
build() {
  local dir=$1
  shift
  log "building in ${dir#"$ROOT"/}"
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}

# Builds the programs (Release) into BUILD_DIR. A fresh build folder gets the programs only; one
# that scripts/test.sh made keeps its tests.
build_programs() {
  local options=(-DCMAKE_BUILD_TYPE=Release)
  [[ -f $BUILD_DIR/CMakeCache.txt ]] || options+=(-DBUILD_TESTING=OFF)
  build "$BUILD_DIR" "${options[@]}"
}
