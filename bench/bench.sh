#!/usr/bin/env bash
# Builds the program and its benchmarks (Release, into build-bench/) and prints
# one table of figures, each beside its reference from the same run.
# Usage: bench/bench.sh [quick] [IDLE_SECONDS]
#   quick          fewer pairs and samples of the program itself, and a 5 s idle watch
#   IDLE_SECONDS   how long to watch the idle window (default 60)
# Also reached as `./run --bench`. The program is built to fetch its page from
# 127.0.0.1:39080, where the benchmark's page server listens: that port must be free.
set -euo pipefail
BREVANO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$BREVANO_ROOT/tools/setup.sh"
brevano_install_packages
build="$BREVANO_ROOT/build-bench"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
quick=""
idle=60
for arg in "$@"; do
  case "$arg" in
    quick) quick=quick; idle=5 ;;
    *) idle=$arg ;;
  esac
done
cmake -S "$BREVANO_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBREVANO_BUILD_BENCH=ON \
  -DBREVANO_QUOTES_HOST=127.0.0.1:39080 -DBREVANO_SMS_GATEWAY=sms.test "${launcher[@]}" >/dev/null
# The build's output goes to a log, shown only when the build fails.
if ! cmake --build "$build" -j "$(nproc)" \
    --target brevano bench_text bench_strip bench_servers bench_cycle bench_startup \
    xprobe bench_sink bench_window bench_window_tls >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi
exec /usr/bin/python3 "$BREVANO_ROOT/bench/report.py" "$build" "$idle" $quick
