#!/usr/bin/env bash
# Builds the program and its benchmarks (Release, into build-bench/) and prints
# one table of figures, each beside its reference from the same run.
# Usage: bench/bench.sh [IDLE_SECONDS]   (how long to watch the idle window; default 60)
# Also reached as `./run --bench`.
set -euo pipefail
BREVANO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$BREVANO_ROOT/tools/setup.sh"
brevano_install_packages
build="$BREVANO_ROOT/build-bench"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$BREVANO_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBREVANO_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
# The build's output goes to a log, shown only when the build fails.
if ! cmake --build "$build" -j "$(nproc)" \
    --target brevano bench_text bench_strip bench_servers bench_cycle bench_startup >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi
exec /usr/bin/python3 "$BREVANO_ROOT/bench/report.py" "$build" "${1:-60}"
