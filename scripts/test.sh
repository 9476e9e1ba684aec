#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINDOWS_TEST_PACKAGES[@]}"

log "checking the formatting"
"$ROOT/scripts/format.sh" --check

build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
log "running the tests"
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300)

# The Debian package: built, its dependencies resolved, and the viewer in it started.
"$ROOT/scripts/package.sh" --check

# Windows: the socket layer and frame assembly on Winsock, cross-built and run under wine in a
# prefix inside the build folder, without a display.
build "$BUILD_DIR/windows" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
log "running the Windows tests under wine"
(cd "$BUILD_DIR/windows" && ctest --output-on-failure --parallel "$(nproc)" --timeout 120)
