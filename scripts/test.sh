#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, printing each stage's time as
# it ends and a table of them all at the end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
trap stage_table EXIT
# Most tests spend most of their time waiting (for a window, a timer, a program under wine), so
# twice as many run at once as there are cores.
jobs=$((2 * $(nproc)))

stage "installing missing packages"
ensure_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINDOWS_TEST_PACKAGES[@]}"

stage "checking the formatting"
"$ROOT/scripts/format.sh" --check

# The tests labelled wine run the Windows programs of the cross build below; they wait for it.
stage "the Release build"
build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DFRAME_VIEWER_WINDOWS_BUILD="$BUILD_DIR/windows"
stage "running the tests"
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$jobs" --timeout 300 -LE wine)

# scripts/run.sh as a user starts it: refused without an X display, and --demo ended by SIGTERM
# ends both programs.
stage "testing scripts/run.sh"
"$ROOT/tests/run_script_test.sh"

# The Debian package: built, its dependencies resolved, and the viewer in it started.
stage "making and checking the Debian package"
"$ROOT/scripts/package.sh" --check

# Windows: everything cross-built with MinGW-w64 and an OpenCV built for it (once per machine).
# The unit tests run under wine in a prefix inside the build folder, without a display, each
# test program as one process; then the Windows programs in Xvfb against the Linux ones, and the
# release zip is made and checked.
stage "building (or waiting for) OpenCV for Windows"
ensure_windows_opencv
stage "the Windows cross build"
build "$BUILD_DIR/windows" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DOpenCV_DIR="$WINDOWS_OPENCV_DIR"
stage "running the Windows tests under wine"
(cd "$BUILD_DIR/windows" && ctest --output-on-failure --parallel "$jobs" --timeout 300)
stage "running the Windows programs under wine in Xvfb"
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$jobs" --timeout 300 -L wine)
stage "making and checking the Windows zip"
"$ROOT/scripts/package.sh" --windows --check

# Frame assembly under libFuzzer with ASan and UBSan, for FUZZ_SECONDS (60 by default).
stage "fuzzing"
"$ROOT/scripts/fuzz.sh"

# The unit and end-to-end tests again, with AddressSanitizer and UndefinedBehaviorSanitizer in
# everything built here, the viewer included. A sanitizer's report ends a program with status
# 66, so that a leak found when the viewer ends with status 1 (port taken) fails its test too.
# The benchmarks are left out: the Release build compiles them, and no test runs them.
stage "the sanitizer build"
build "$BUILD_DIR/asan" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DFRAME_VIEWER_SANITIZE=ON \
  -DBUILD_BENCHMARKS=OFF
stage "running the tests with the sanitizers"
(cd "$BUILD_DIR/asan" &&
  ASAN_OPTIONS=exitcode=66:detect_stack_use_after_return=1:check_initialization_order=1 \
    UBSAN_OPTIONS=exitcode=66:print_stacktrace=1 \
    ctest --output-on-failure --parallel "$jobs" --timeout 300)
