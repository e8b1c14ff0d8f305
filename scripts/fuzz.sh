#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder and runs
# each for a bounded time from its seed corpus (fuzz/corpus/<target>/).
#
#   FUZZ_DIR      build folder                      (default build-fuzz)
#   FUZZ_SECONDS  run time per target                (default 30)
#   FUZZ_JOBS     targets run side by side           (default: number of cores)
#   FUZZ_TARGETS  space-separated subset to run      (default: all)
#   FUZZ_STEP     build, run, or all                 (default all)
#
# New inputs found go to $FUZZ_DIR/corpus/<target>/, crashes to
# $FUZZ_DIR/artifacts/<target>/. Exits non-zero when any target crashed,
# hung, leaked or tripped a sanitizer; its log is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
FUZZ_JOBS=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
CLANG_CXX=${CLANG_CXX:-clang++-15}
CLANG_CC=${CLANG_CC:-clang-15}

FUZZ_STEP=${FUZZ_STEP:-all}
case "$FUZZ_STEP" in
  build|run|all) ;;
  *) echo "fuzz.sh: FUZZ_STEP must be build, run or all, not '$FUZZ_STEP'" >&2; exit 2 ;;
esac

if [ "$FUZZ_STEP" != run ]; then
  # -O1, as libFuzzer's own documentation builds its targets: a quarter less
  # compile time than -O2 for about the same executions per second.
  CC=$CLANG_CC CXX=$CLANG_CXX cmake -S . -B "$FUZZ_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
    -DTARNWELL_FUZZ=ON -DTARNWELL_BENCH=OFF >/dev/null
  cmake --build "$FUZZ_DIR" --target fuzzers -j "$FUZZ_JOBS"
fi
[ "$FUZZ_STEP" = build ] && exit 0
if [ ! -f "$FUZZ_DIR/fuzz_targets.txt" ]; then
  echo "fuzz.sh: nothing built in $FUZZ_DIR; run with FUZZ_STEP=build first" >&2
  exit 2
fi

mapfile -t all < <(grep -v '^$' "$FUZZ_DIR/fuzz_targets.txt")
targets=(${FUZZ_TARGETS:-${all[@]}})

run_one() {
  local t=$1
  local corpus="$FUZZ_DIR/corpus/$t" artifacts="$FUZZ_DIR/artifacts/$t" log="$FUZZ_DIR/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
  local status=0
  # Leaks are checked at exit; a hang is an input that runs past 10 s.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$FUZZ_DIR/fuzz/$t" "$corpus" "${seeds[@]}" "${dict[@]}" \
      -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    printf '%-28s ok      %12s execs\n' "$t" "${execs:-?}"
  else
    printf '%-28s FAILED  (exit %d; log %s, inputs in %s)\n' "$t" "$status" "$log" "$artifacts"
    return 1
  fi
}

echo "fuzz: ${#targets[@]} targets, ${FUZZ_SECONDS}s each, $FUZZ_JOBS at a time"
mkdir -p "$FUZZ_DIR/logs"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$FUZZ_JOBS" ]; do wait -n || true; done
  run_one "$t" >"$FUZZ_DIR/logs/$t.summary" 2>&1 &
done
wait || true
failed=0
for t in "${targets[@]}"; do
  cat "$FUZZ_DIR/logs/$t.summary"
  grep -q ' ok ' "$FUZZ_DIR/logs/$t.summary" || failed=1
done
if [ "$failed" -ne 0 ]; then
  for t in "${targets[@]}"; do
    grep -q ' ok ' "$FUZZ_DIR/logs/$t.summary" && continue
    echo "==== $t"
    tail -60 "$FUZZ_DIR/logs/$t.log"
  done
  exit 1
fi
