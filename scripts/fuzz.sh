#!/usr/bin/env bash
# Builds the libFuzzer target of frame assembly with clang and runs it for FUZZ_SECONDS (60 by
# default; 0 only replays the seeds). It fuzzes a temporary copy of the seed corpus fuzz/corpus,
# so the committed seeds never grow. A failing input is saved in the build folder as crash-* (or
# leak-*, timeout-*) and fails the script; replay it with:
#   $BUILD_DIR/fuzz/fuzz/frame_assembler_fuzzer FILE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

dir=$BUILD_DIR/fuzz
seconds=${FUZZ_SECONDS:-60}
log "building the fuzzer in ${dir#"$ROOT"/}"
cmake -S "$ROOT" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DFRAME_VIEWER_FUZZ=ON >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target frame_assembler_fuzzer make_fuzz_corpus

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# The committed seeds are what make_fuzz_corpus writes; a change of the input format that left
# them behind would quietly make them worthless.
"$dir/fuzz/make_fuzz_corpus" "$corpus"
if ! diff -r "$corpus" "$ROOT/fuzz/corpus" >/dev/null; then
  log "fuzz/corpus differs from what make_fuzz_corpus writes: run it on fuzz/corpus and commit"
  exit 1
fi

# libFuzzer reads a time limit of 0 as none: 0 here only replays the seeds.
if ((seconds > 0)); then
  limit=(-max_total_time="$seconds")
  log "fuzzing frame assembly for $seconds s"
else
  limit=(-runs=0)
  log "replaying the seed corpus"
fi
if ! "$dir/fuzz/frame_assembler_fuzzer" "${limit[@]}" -print_final_stats=1 \
  -artifact_prefix="$dir/" "$corpus" 2>"$dir/fuzz.log"; then
  tail -n 80 "$dir/fuzz.log" >&2
  log "the fuzzer failed; its input is in ${dir#"$ROOT"/}"
  exit 1
fi
grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
  "$dir/fuzz.log" >&2
