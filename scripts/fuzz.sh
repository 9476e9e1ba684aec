#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (60 by default; 0 only
# replays the seeds): frame assembly, from a temporary copy of the seed corpus fuzz/corpus so that
# the committed seeds never grow, and what frame tools read from captures. A failing input is
# saved in the build folder as <fuzzer>-crash-* (or -leak-*, -timeout-*) and fails the script;
# replay it with:
#   $BUILD_DIR/fuzz/fuzz/<fuzzer> FILE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

dir=$BUILD_DIR/fuzz
seconds=${FUZZ_SECONDS:-60}
log "building the fuzzers in ${dir#"$ROOT"/}"
cmake -S "$ROOT" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DFRAME_VIEWER_FUZZ=ON >/dev/null
cmake --build "$dir" --parallel "$(nproc)" \
  --target frame_assembler_fuzzer make_fuzz_corpus capture_fuzzer make_capture_corpus

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
mkdir "$corpus/assembly" "$corpus/capture"
# The committed seeds are what make_fuzz_corpus writes; a change of the input format that left
# them behind would quietly make them worthless.
"$dir/fuzz/make_fuzz_corpus" "$corpus/assembly"
if ! diff -r "$corpus/assembly" "$ROOT/fuzz/corpus" >/dev/null; then
  log "fuzz/corpus differs from what make_fuzz_corpus writes: run it on fuzz/corpus and commit"
  exit 1
fi
# The capture seeds are standard file formats that cannot go stale: they are made afresh.
"$dir/fuzz/make_capture_corpus" "$corpus/capture"

# fuzz NAME WHAT SEEDS: runs one fuzzer on its seeds. libFuzzer reads a time limit of 0 as
# none: 0 here only replays the seeds. An input that runs for 10 s counts as a hang.
fuzz() {
  local name=$1 what=$2 seeds=$3 limit
  if ((seconds > 0)); then
    limit=(-max_total_time="$seconds")
    log "fuzzing $what for $seconds s"
  else
    limit=(-runs=0)
    log "replaying the seeds of $what"
  fi
  if ! "$dir/fuzz/$name" "${limit[@]}" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/$name-" "$seeds" 2>"$dir/$name.log"; then
    tail -n 80 "$dir/$name.log" >&2
    log "$name failed; its input is in ${dir#"$ROOT"/}"
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
    "$dir/$name.log" >&2
}
fuzz frame_assembler_fuzzer "frame assembly" "$corpus/assembly"
fuzz capture_fuzzer "capture decoding and frame-probe --read" "$corpus/capture"
