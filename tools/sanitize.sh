#!/usr/bin/env bash
# Builds every test with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs them there; LeakSanitizer is on. Qt is not instrumented;
# tools/lsan.supp silences leaks whose frames are all in third-party libraries.
#   tools/sanitize.sh [ctest arguments...]
set -uo pipefail
BREVANO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BREVANO_ASAN_BUILD:-$BREVANO_ROOT/build-asan}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# -O1 keeps the instrumented tests quick without hiding the frames.
cmake -S "$BREVANO_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_MODULE_LINKER_FLAGS="$SAN" -DBREVANO_BUILD_BENCH=OFF >/dev/null || exit 2
if ! cmake --build "$BUILD" -j "$(nproc)" >"$BUILD/build.log" 2>&1; then
  tail -30 "$BUILD/build.log" >&2
  echo "sanitize: build failed" >&2
  exit 2
fi

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$BREVANO_ROOT/tools/lsan.supp:print_suppressions=0"
cd "$BUILD" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
