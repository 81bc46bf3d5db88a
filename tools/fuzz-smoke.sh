#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzz build for a fixed budget, all at
# once, each from a fresh copy of its seed corpus (tests/fuzz/corpus/NAME/).
# Fails when any harness reports anything: a sanitizer error, a crash, a
# leak, a timeout or running out of memory. What a failing run found stays in
# BUILD/fuzz-smoke/NAME/ (its log and the input, named crash-*, leak-*, ...).
#
# usage: tools/fuzz-smoke.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR [SECONDS]}
seconds=${2:-30}
work="$build/fuzz-smoke"

shopt -s nullglob
# The harnesses are those whose sources are here, whatever else the build holds.
harnesses=()
for src in tests/fuzz/fuzz_*.cpp; do
  bin="$build/$(basename "$src" .cpp)"
  if [ ! -x "$bin" ]; then
    echo "fuzz-smoke: $bin is missing (run make fuzz)" >&2
    exit 1
  fi
  harnesses+=("$bin")
done

export SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

rm -rf "$work"
names=() pids=()
for bin in "${harnesses[@]}"; do
  name=$(basename "$bin")
  name=${name#fuzz_}
  dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/tmp"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp tests/fuzz/corpus/"$name"/* "$dir/corpus/"; fi
  # Scratch files of the harness (the decoded input, screenshots) stay in the build tree.
  TMPDIR="$PWD/$dir/tmp" "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -artifact_prefix="$dir/" -print_final_stats=1 "$dir/corpus" >"$dir/log" 2>&1 &
  names+=("$name") pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  dir="$work/$name"
  rc=0
  wait "${pids[$i]}" || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  artifacts=("$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*)
  if [ "$rc" -ne 0 ] || [ "${#artifacts[@]}" -gt 0 ] || grep -q 'runtime error:' "$dir/log"; then
    failed=1
    echo "fuzz-smoke: $name FAILED (exit $rc, ${runs:-?} runs); input: ${artifacts[*]:-none}"
    grep -A40 -m1 -E '^(==[0-9]+==ERROR|.*runtime error:|SUMMARY|==[0-9]+== ERROR: libFuzzer)' "$dir/log" | head -60 || tail -40 "$dir/log"
  else
    echo "fuzz-smoke: $name clean (${runs:-?} runs in ${seconds}s)"
  fi
done
exit "$failed"
