#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs both at once, each for FUZZ_SECONDS (60 by
# default; 0 only replays the seeds): frame assembly, from a temporary copy of the seed corpus
# fuzz/corpus so that the committed seeds never grow, and what frame tools read from captures. A
# failing input is saved in the build folder as <fuzzer>-crash-* (or -leak-*, -timeout-*) and
# fails the script; replay it with:
#   $BUILD_DIR/fuzz/fuzz/<fuzzer> FILE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

dir=$BUILD_DIR/fuzz
seconds=${FUZZ_SECONDS:-60}
log "building the fuzzers in ${dir#"$ROOT"/}"
cmake -S "$ROOT" -B "$dir" "$(compiler_launcher)" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DFRAME_VIEWER_FUZZ=ON >/dev/null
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

# fuzz NAME SEEDS: runs one fuzzer on its seeds, its output in $dir/NAME.log. libFuzzer reads a
# time limit of 0 as none: 0 here only replays the seeds. An input that runs for 10 s counts as a
# hang.
fuzz() {
  local name=$1 seeds=$2 limit
  if ((seconds > 0)); then
    limit=(-max_total_time="$seconds")
  else
    limit=(-runs=0)
  fi
  "$dir/fuzz/$name" "${limit[@]}" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/$name-" "$seeds" 2>"$dir/$name.log"
}

# The two fuzzers run side by side, each for the whole time: each is one process on one core.
if ((seconds > 0)); then
  log "fuzzing frame assembly, and capture decoding with frame-probe --read, for $seconds s"
else
  log "replaying the seeds of frame assembly and of capture decoding with frame-probe --read"
fi
fuzz frame_assembler_fuzzer "$corpus/assembly" &
assembly=$!
fuzz capture_fuzzer "$corpus/capture" &
capture=$!
failed=()
wait "$assembly" || failed+=(frame_assembler_fuzzer)
wait "$capture" || failed+=(capture_fuzzer)
for name in frame_assembler_fuzzer capture_fuzzer; do
  if [[ " ${failed[*]} " == *" $name "* ]]; then
    tail -n 80 "$dir/$name.log" >&2
    log "$name failed; its input is in ${dir#"$ROOT"/}"
  else
    log "$name:"
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec)' \
      "$dir/$name.log" >&2
    grep -E '^stat::peak_rss_mb' "$dir/$name.log" >&2
  fi
done
((${#failed[@]} == 0))
