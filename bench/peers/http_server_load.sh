#!/usr/bin/env bash
# The embedded HTTP server under many clients, against nginx in the same run, loopback only:
#   - wrk -c1000 keep-alive on a 4 KiB file with `vzkit serve --max-connections 1000`: socket
#     errors (goal: none) and requests per second;
#   - the same load on the default pool (200 places): how many answers are the busy answer
#     (503 with Retry-After) and how many socket errors remain (goal: none, every connection
#     beyond the pool is told 503 instead of being reset);
#   - wrk -c50 with "Connection: close" on every request: socket errors (goal: none).
# wrk opens every connection from 127.0.0.1, so the per-address cap is lifted
# (--max-per-peer 0) to measure the pool itself.
# Prints readable lines and the BENCH lines scripts/bench.sh collects; the error rows are
# costs, and their ratio compares errors + 1 (so zero against zero is 1.00).
# Usage: bench/peers/http_server_load.sh [BUILD_DIR]   (default build)
# Knobs: WRK_SECONDS (default 10), CLIENTS (default 1000).
set -u
BUILD=${1:-build}
TOOL="$BUILD/tools/vzkit"
WRK_SECONDS=${WRK_SECONDS:-10}
CLIENTS=${CLIENTS:-1000}
[ -x "$TOOL" ] || { echo "skip: $TOOL not built"; exit 0; }
command -v wrk >/dev/null || { echo "skip: needs the Debian package wrk"; exit 0; }
command -v curl >/dev/null || { echo "skip: needs the Debian package curl"; exit 0; }
# wrk and the server each hold one descriptor per connection.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((CLIENTS * 2 + 100)) ]; then
    echo "skip: needs $((CLIENTS * 2 + 100)) open files, the limit is $(ulimit -n)"
    exit 0
fi
. "$(dirname "$0")/lib/nginx.sh"

WORK=$(mktemp -d /tmp/vzkit_http_load.XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    [ -n "${KEEP_LOGS:-}" ] && cp -r "$WORK/logs" "$KEEP_LOGS"; rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/root" "$WORK/logs" "$WORK/nginx/logs"
chmod 755 "$WORK" "$WORK/root"
head -c 4096 /dev/urandom > "$WORK/root/small.bin"

# start_vzkit NAME ARGS...: a `vzkit serve` on a free port; sets PORT_<NAME>.
start_vzkit() {
    local name=$1 port
    shift
    "$TOOL" serve --port 0 --root "$WORK/root" --quiet "$@" > "$WORK/$name.out" &
    PIDS+=($!)
    for _ in $(seq 50); do grep -q listening "$WORK/$name.out" && break; sleep 0.1; done
    port=$(sed -n 's/listening on .*:\([0-9]*\)/\1/p' "$WORK/$name.out")
    eval "PORT_$name=$port"
}
# run_wrk NAME URL ARGS...: sets RPS_<NAME>, ERR_<NAME> (connect+read+write+timeout errors),
# NON2XX_<NAME> and REQ_<NAME>.
run_wrk() {
    local name=$1 url=$2 out rps err non req
    shift 2
    out=$(wrk -t4 -d"${WRK_SECONDS}s" --timeout 10s "$@" "$url" 2>&1)
    echo "$out" > "$WORK/logs/wrk_$name.txt"
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    err=$(echo "$out" | awk '/Socket errors/ {
        gsub(",", ""); for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) s += $i } END {print s + 0}')
    non=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
    req=$(echo "$out" | awk '/requests in/ {print $1}')
    eval "RPS_$name=${rps:-0} ERR_$name=${err:-0} NON2XX_$name=${non:-0} REQ_$name=${req:-0}"
    printf '%-22s %10s req/s  %8s socket errors  %8s non-2xx of %s requests\n' \
        "$name" "${rps:-0}" "${err:-0}" "${non:-0}" "${req:-0}"
}
bench_line() {
    awk -v w="$1" -v a="$2" -v b="$3" -v u="$4" 'BEGIN {
        if (a + 0 > 0 && b + 0 > 0) printf "BENCH %s|%s %s|%s %s|%.2f\n", w, a, u, b, u, a / b
    }'
}
error_line() {
    awk -v w="$1" -v a="$2" -v b="$3" 'BEGIN {
        printf "BENCH %s (lower is better)|%d errors|%d errors|%.2f\n", w, a, b, (a + 1) / (b + 1)
    }'
}

start_vzkit big --max-connections "$CLIENTS" --max-per-peer 0
start_vzkit default --max-per-peer 0
NG_PORT=$(free_port)
have_nginx=0
if command -v nginx >/dev/null; then
    cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
error_log $WORK/nginx/logs/error.log;
pid $WORK/nginx/nginx.pid;
worker_rlimit_nofile 8192;
events { worker_connections $((CLIENTS * 2 + 64)); }
http { access_log off; sendfile on; client_body_temp_path $WORK/nginx/body;
  server { listen 127.0.0.1:$NG_PORT; root $WORK/root; } }
CONF
    nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
    PIDS+=($!)
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/small.bin" && { have_nginx=1; break; }
        sleep 0.05
    done
fi
[ "$have_nginx" = 1 ] || echo "skip nginx: needs the Debian package nginx-light"

echo "wrk -c$CLIENTS keep-alive, ${WRK_SECONDS} s, 4 KiB file:"
run_wrk vzkit_big "http://127.0.0.1:$PORT_big/files/small.bin" -c"$CLIENTS"
run_wrk vzkit_default "http://127.0.0.1:$PORT_default/files/small.bin" -c"$CLIENTS"
[ "$have_nginx" = 1 ] && run_wrk nginx "http://127.0.0.1:$NG_PORT/small.bin" -c"$CLIENTS"
echo "wrk -c50 with Connection: close, ${WRK_SECONDS} s:"
run_wrk vzkit_close "http://127.0.0.1:$PORT_big/files/small.bin" -c50 -H 'Connection: close'
[ "$have_nginx" = 1 ] &&
    run_wrk nginx_close "http://127.0.0.1:$NG_PORT/small.bin" -c50 -H 'Connection: close'

echo "default pool (200 places) under $CLIENTS clients: $NON2XX_vzkit_default of" \
     "$REQ_vzkit_default answers were 503, $ERR_vzkit_default socket errors"
if [ "$have_nginx" = 1 ]; then
    error_line "HTTP server wrk -c$CLIENTS keep-alive socket errors, --max-connections $CLIENTS vs nginx" \
        "$ERR_vzkit_big" "$ERR_nginx"
    bench_line "HTTP server wrk -c$CLIENTS keep-alive 4 KiB, --max-connections $CLIENTS vs nginx" \
        "$RPS_vzkit_big" "$RPS_nginx" req/s
    error_line "HTTP server wrk -c$CLIENTS socket errors, default pool (503 beyond 200) vs nginx" \
        "$ERR_vzkit_default" "$ERR_nginx"
    error_line "HTTP server wrk -c50 Connection: close socket errors vs nginx" \
        "$ERR_vzkit_close" "$ERR_nginx_close"
    bench_line "HTTP server wrk -c50 Connection: close 4 KiB vs nginx" \
        "$RPS_vzkit_close" "$RPS_nginx_close" req/s
fi
