#!/usr/bin/env bash
# The UDP transfer service under a flood of get requests that are never acknowledged (what a
# peer with a forged source address looks like), on loopback:
#   1. a real REAL_MB (default 30) MB `vzkit udp-get` from `vzkit udp-serve` alone, median of 3;
#   2. FLOOD_COUNT (default 10000) 55-byte get requests for a FLOOD_MB (default 10) MiB file at
#      FLOOD_RATE (default 2000) per second from 127.0.0.2 (python3, one socket that only
#      counts what comes back), and the same real transfer from 127.0.0.1 while it runs.
# The server's threads and resident memory are sampled every 100 ms during the flood, and its
# memory again 8 s after the flood (the sessions it admitted have ended by then). Every real
# copy's sha256 is compared with the source; a copy that fails is reported as failed, never
# as a figure. The comparisons are against the run without the flood and against the service's
# goals (16 threads, 64 MiB, 3x the bytes received), in the form scripts/bench.sh collects:
#   BENCH <work>|<vzkit figure>|<reference figure>|<ratio>
# Loopback only; it ends only the processes it started, by PID.
#   usage: bench/peers/udp_flood.sh [BUILD_DIR]   (default build)
set -u
BUILD=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
TOOL=$here/$BUILD/tools/vzkit
REAL_MB=${REAL_MB:-30}
FLOOD_MB=${FLOOD_MB:-10}
FLOOD_COUNT=${FLOOD_COUNT:-10000}
FLOOD_RATE=${FLOOD_RATE:-2000}
RUN_TIMEOUT=${RUN_TIMEOUT:-120}
[ -x "$TOOL" ] || { echo "skip: $TOOL not built"; exit 0; }
command -v python3 >/dev/null || { echo "skip: needs python3 (the flood)"; exit 0; }
command -v sha256sum >/dev/null || { echo "skip: needs sha256sum"; exit 0; }
command -v timeout >/dev/null || { echo "skip: needs timeout (coreutils)"; exit 0; }

work=$(mktemp -d)
server=""
flood=""
cleanup() {
    local p
    for p in $flood $server; do kill "$p" 2>/dev/null; done
    for p in $flood $server; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/share" "$work/out"
head -c $((REAL_MB * 1000 * 1000)) /dev/urandom > "$work/share/real.bin"
head -c $((FLOOD_MB * 1024 * 1024)) /dev/urandom > "$work/share/big.bin"
want=$(sha256sum < "$work/share/real.bin" | cut -d' ' -f1)

"$TOOL" udp-serve --port 0 --serve-dir "$work/share" --quiet > "$work/serve.out" 2>&1 &
server=$!
port=""
for _ in $(seq 50); do
    port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/serve.out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "skip: udp-serve did not start"; exit 0; }

status_of() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$server/status" 2>/dev/null; }

# One real transfer; prints its seconds, or "failed (...)".
real_get() {
    rm -f "$work/out/real.bin" "$work/out/.real.bin.part"
    local t0 t1
    t0=$(date +%s.%N)
    if ! timeout "$RUN_TIMEOUT" "$TOOL" udp-get "127.0.0.1:$port" real.bin -o "$work/out/real.bin" \
        --quiet > /dev/null 2>&1; then
        echo "failed (exit or timeout)"
        return
    fi
    t1=$(date +%s.%N)
    if [ "$(sha256sum < "$work/out/real.bin" | cut -d' ' -f1)" != "$want" ]; then
        echo "failed (copy differs)"
        return
    fi
    echo "$t1 $t0" | awk '{ printf "%.3f", $1 - $2 }'
}

median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

alone=()
for _ in 1 2 3; do alone+=("$(real_get)"); done
echo "alone: ${alone[*]} s"
for a in "${alone[@]}"; do
    case "$a" in failed*) echo "skip: the transfer alone $a"; exit 0 ;; esac
done
t_alone=$(median3 "${alone[@]}")
sleep 1
rss_idle=$(status_of VmRSS)
threads_idle=$(status_of Threads)

cat > "$work/flood.py" <<'PY'
import socket, struct, sys, time
port, count, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.2", 0))
s.setblocking(False)
name = b"big.bin"
body = struct.pack(">QI", 0, len(name)) + name
sent = got = 0
start = time.monotonic()
def drain():
    global got
    while True:
        try:
            got += len(s.recv(65536))
        except BlockingIOError:
            return
for i in range(count):
    while time.monotonic() < start + i / rate:
        drain()
        time.sleep(0.0002)
    # cmd 100, seq, subCmd 1 (get), session, isNeedAck, 3 flags, extData, body length
    head = struct.pack(">III Q BBBB Q I", 100, i + 1, 1, 0x5EED0000 + i + 1, 1, 0, 0, 0, 0,
                       len(body))
    s.sendto(head + body, ("127.0.0.1", port))
    sent += len(head) + len(body)
end = time.monotonic() + 6
while time.monotonic() < end:
    drain()
    time.sleep(0.01)
print(sent, got)
PY
python3 "$work/flood.py" "$port" "$FLOOD_COUNT" "$FLOOD_RATE" > "$work/flood.out" 2>&1 &
flood=$!
peak_threads=0
peak_rss=0
sample() {
    local t r
    t=$(status_of Threads); r=$(status_of VmRSS)
    [ -n "$t" ] && [ "$t" -gt "$peak_threads" ] && peak_threads=$t
    [ -n "$r" ] && [ "$r" -gt "$peak_rss" ] && peak_rss=$r
}
sleep 1  # the flood is under way
real_get > "$work/during" &
getter=$!
while kill -0 "$getter" 2>/dev/null; do sample; sleep 0.1; done
wait "$getter"
t_flood=$(cat "$work/during")
while kill -0 "$flood" 2>/dev/null; do sample; sleep 0.1; done
wait "$flood"
flood=""
read -r flood_sent flood_got < "$work/flood.out"
sleep 8
rss_after=$(status_of VmRSS)

echo "idle: $threads_idle threads, $rss_idle KiB; flood: peak $peak_threads threads, $peak_rss KiB;" \
     "8 s after: $rss_after KiB; flood sent $flood_sent B, got back $flood_got B"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
work_name="UDP service, $FLOOD_COUNT unacknowledged gets at $FLOOD_RATE/s"
case "$t_flood" in
    failed*) echo "BENCH $work_name: $REAL_MB MB transfer during vs alone (lower is better)|$t_flood|$t_alone s|n/a" ;;
    *) echo "BENCH $work_name: $REAL_MB MB transfer during vs alone (lower is better)|$t_flood s|$t_alone s|$(ratio "$t_flood" "$t_alone")" ;;
esac
echo "BENCH $work_name: peak threads vs goal (lower is better)|$peak_threads threads|16 threads|$(ratio "$peak_threads" 16)"
echo "BENCH $work_name: peak RSS vs goal (lower is better)|$((peak_rss / 1024)) MiB|64 MiB|$(ratio "$peak_rss" 65536)"
echo "BENCH $work_name: RSS 8 s after vs idle before (lower is better)|$rss_after KiB|$rss_idle KiB|$(ratio "$rss_after" "$rss_idle")"
echo "BENCH $work_name: bytes sent back per byte received vs goal (lower is better)|$(ratio "$flood_got" "$flood_sent") x|3.00 x|$(ratio "$(ratio "$flood_got" "$flood_sent")" 3)"
