#!/usr/bin/env bash
# Bulk TCP stream on loopback: CVZTCPSocket (bench/net_tcp_peers_bench.cpp, both ends in one
# process on two I/O tasks) against iperf3 (-c 127.0.0.1 -n the same bytes) in the same run.
# ROUNDS rounds, alternating vzkit and iperf3 so that a change of load on this (shared)
# machine hits both alike; the median round of each counts. 128 KiB buffers on both sides
# (iperf3's default length).
# Prints MB/s (10^6 bytes per second) for both, "ratio vzkit/iperf3 ..." and a BENCH line.
# Usage: bench/peers/tcp.sh [BUILD_DIR]   (default build)
#   SIZE_GIB=N (default 4), ROUNDS=R (default 5)
set -u
BUILD=${1:-build}
BIN="$BUILD/bench/net_tcp_peers_bench"
SIZE_GIB=${SIZE_GIB:-4}
ROUNDS=${ROUNDS:-5}
BYTES=$((SIZE_GIB * 1024 * 1024 * 1024))
[ -x "$BIN" ] || { echo "skip: $BIN not built"; exit 0; }
command -v iperf3 >/dev/null || { echo "skip: needs the Debian package iperf3"; exit 0; }
command -v python3 >/dev/null || { echo "skip: needs python3 (free port, iperf3 JSON)"; exit 0; }

WORK=$(mktemp -d /tmp/vzkit_tcp_bench.XXXXXX)
SERVER_PID=
cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null
        wait "$SERVER_PID" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
free_port() {
    python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# MB/s received, from iperf3's JSON report.
iperf_mbps() {
    python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
print("%.1f" % (d["end"]["sum_received"]["bits_per_second"] / 8e6))' "$1" 2>/dev/null
}
# The median of the numbers given (the lower middle one for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# One iperf3 round: a one-off server on loopback, a client sending BYTES; prints MB/s.
iperf_round() {
    local port mbps=
    port=$(free_port)
    timeout 120 iperf3 -s -1 --forceflush -B 127.0.0.1 -p "$port" > "$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do
        grep -q 'Server listening' "$WORK/server.log" && break
        sleep 0.05
    done
    if timeout 60 iperf3 -c 127.0.0.1 -p "$port" -n "$BYTES" -J \
            > "$WORK/client.json" 2> "$WORK/client.err"; then
        mbps=$(iperf_mbps "$WORK/client.json")
    else
        echo "iperf3 round failed: $(tail -c 300 "$WORK/client.err" | tr '\n' ' ')" >&2
    fi
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
    SERVER_PID=
    echo "${mbps:-0}"
}

VZ_ROUNDS=()
PEER_ROUNDS=()
for r in $(seq "$ROUNDS"); do
    v=$(timeout 180 "$BIN" --bytes "$BYTES" 2> "$WORK/vzkit.err" | awk '/^MBPS / {print $2}')
    [ -n "$v" ] || { echo "vzkit round $r failed: $(tail -n 3 "$WORK/vzkit.err")"; v=0; }
    p=$(iperf_round)
    echo "round $r: vzkit $v MB/s, iperf3 $p MB/s"
    VZ_ROUNDS+=("$v")
    PEER_ROUNDS+=("$p")
done
VZ=$(median "${VZ_ROUNDS[@]}")
PEER=$(median "${PEER_ROUNDS[@]}")
if awk -v a="$VZ" -v b="$PEER" 'BEGIN {exit !(a > 0 && b > 0)}'; then
    ratio=$(awk -v a="$VZ" -v b="$PEER" 'BEGIN {printf "%.2f", a / b}')
    echo "ratio vzkit/iperf3 tcp-stream $ratio"
    work="TCP loopback stream ${SIZE_GIB} GiB, median of ${ROUNDS} vs iperf3"
    echo "BENCH ${work}|${VZ} MB/s|${PEER} MB/s|${ratio}"
else
    echo "tcp stream: no figure (vzkit ${VZ}, iperf3 ${PEER})"
    exit 1
fi
