#!/usr/bin/env bash
# The runtime against libuv and standalone asio in one process and one run (see
# bench/runtime_peers_bench.cpp): cross-thread PushTask throughput with 1 and 4 producers,
# and ten thousand repeating 10 ms timers for 5 s (fires delivered, p99 lateness, CPU time).
# Prints readable lines, "ratio vzkit/PEER ..." lines and the BENCH lines scripts/bench.sh
# collects.
# Usage: bench/peers/runtime.sh [BUILD_DIR]   (default build)
#   CALLS=N (calls per push run, default 2000000), REPEAT=R (push runs, best counts; 3),
#   WINDOW=W (push calls in flight at most, 0 no limit; 100000),
#   SECONDS_TIMERS=S (length of each timer run; 5)
set -u
BUILD=${1:-build}
BIN="$BUILD/bench/runtime_peers_bench"
if [ ! -x "$BIN" ]; then
    echo "skip: $BIN not built (needs libuv1-dev, libasio-dev, libbenchmark-dev)"
    exit 0
fi
exec timeout 600 "$BIN" --calls "${CALLS:-2000000}" --repeat "${REPEAT:-3}" \
    --window "${WINDOW:-100000}" --seconds "${SECONDS_TIMERS:-5}"
