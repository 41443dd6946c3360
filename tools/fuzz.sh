#!/usr/bin/env bash
# Runs every fuzz target (fuzzing/) for SECONDS each, default 60, on a copy of
# its seed corpus; prints executions and findings per target; exits non-zero
# on any finding.
#   tools/fuzz.sh [SECONDS] [TARGET...]
# Crash inputs are kept in build-fuzz/findings/<target>/; replay one with
#   build-fuzz/<target> build-fuzz/findings/<target>/crash-...
set -uo pipefail
BREVANO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
BUILD=${BREVANO_FUZZ_BUILD:-$BREVANO_ROOT/build-fuzz}
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(fuzz_settings fuzz_text fuzz_response_head fuzz_smtp_reply fuzz_mail_message fuzz_smtp_session fuzz_smtp_client)

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (apt-get install clang libclang-rt-dev)" >&2
  exit 2
fi
cmake -S "$BREVANO_ROOT/fuzzing" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 2
if ! cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]}" >"$BUILD/build.log" 2>&1; then
  tail -20 "$BUILD/build.log" >&2
  echo "fuzz: build failed" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$BREVANO_ROOT/tools/lsan.supp:print_suppressions=0}

status=0
printf '%-20s %12s %10s %8s  %s\n' target executions exec/s corpus result
for t in "${TARGETS[@]}"; do
  mkdir -p "$work/$t" "$BUILD/findings/$t"
  cp "$BREVANO_ROOT/fuzzing/corpus/$t/"* "$work/$t/"
  log="$BUILD/findings/$t/last.log"
  # The copy grows; the seeds in the tree are never written to.
  "$BUILD/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD/findings/$t/" "$work/$t" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  units=$(find "$work/$t" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    result="no findings"
  else
    status=1
    art=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    why=$(grep -m1 -E 'runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer|differs|formatted message|\.cpp:[0-9]+: |ERROR: libFuzzer' "$log" | cut -c1-120)
    result="FINDING (exit $rc): ${why:-see $log}${art:+ -> $art}"
  fi
  printf '%-20s %12s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$units" "$result"
done
exit $status
