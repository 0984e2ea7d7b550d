#!/usr/bin/env bash
# The embedded HTTP server against nginx (sendfile on) and libmicrohttpd on the same machine,
# same run, loopback only:
#   - one large file (default 1 GiB, SIZE_MB to change) fetched by curl, PAIRS rounds (default
#     5) that alternate the servers (A B, B A, ...): median throughput and the server's median
#     CPU seconds per GiB (on-CPU time of all its threads, /proc/PID/task/*/schedstat);
#   - wrk -c50 on a 4 KiB file: requests per second;
#   - peak RSS of each server;
#   - the speed limit: 100 KiB at --max-speed 10240 (about 10 s);
#   - with SYSCALLS=1, one more fetch per server under strace -c -f: system calls per GiB
#     (strace slows the server down: those fetches are not timed).
# Prints "ratio vzkit/PEER ..." lines (> 1 means vzkit is faster / cheaper where stated) and
# the BENCH lines scripts/bench.sh collects (there the ratio is always vzkit/peer: for the
# "(lower is better)" rows, CPU and RSS, below 1 means vzkit is cheaper).
# Usage: bench/peers/http_server.sh [BUILD_DIR]   (default build)
set -u
BUILD=${1:-build}
TOOL="$BUILD/tools/vzkit"
SIZE_MB=${SIZE_MB:-1024}
PAIRS=${PAIRS:-5}
WRK_SECONDS=${WRK_SECONDS:-10}
SYSCALLS=${SYSCALLS:-0}
[ -x "$TOOL" ] || { echo "skip: $TOOL not built"; exit 0; }
command -v curl >/dev/null || { echo "skip: needs the Debian package curl"; exit 0; }

WORK=$(mktemp -d /tmp/vzkit_http_bench.XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/root"
echo "preparing ${SIZE_MB} MiB file..."
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$WORK/root/big.bin"
head -c 4096 /dev/urandom > "$WORK/root/small.bin"
head -c 102400 /dev/urandom > "$WORK/root/limited.bin"
cat "$WORK/root/big.bin" > /dev/null  # into the page cache for every server alike
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), nproc $(nproc)"

# On-CPU nanoseconds of every thread of a process (schedstat's first field); ticks of
# /proc/PID/stat (10 ms) would be too coarse for the ~0.15 s a GiB costs.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
peak_rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]}'; }
# bench_line WORK VZKIT PEER UNIT: one BENCH line, ratio vzkit/peer; nothing when a figure is
# missing or zero.
bench_line() {
    awk -v w="$1" -v a="$2" -v b="$3" -v u="$4" 'BEGIN {
        if (a + 0 > 0 && b + 0 > 0) printf "BENCH %s|%s %s|%s %s|%.2f\n", w, a, u, b, u, a / b
    }'
}
# bench_lines PEER LABEL: the BENCH lines of vzkit against the measured PEER.
bench_lines() {
    local p=$1 label=$2 m c r k
    eval "m=\$MBPS_$p c=\$CPU_$p r=\$RPS_$p k=\$RSS_$p"
    bench_line "HTTP server ${SIZE_MB} MiB file to curl, median of $PAIRS interleaved vs $label" \
        "$MBPS_vzkit" "$m" MiB/s
    bench_line "HTTP server CPU per GiB sent, median of $PAIRS (lower is better) vs $label" \
        "$CPU_vzkit" "$c" cpu-s/GiB
    bench_line "HTTP server 4 KiB file, wrk -t4 -c50 ${WRK_SECONDS} s vs $label" "$RPS_vzkit" "$r" req/s
    bench_line "HTTP server peak RSS (lower is better) vs $label" "$RSS_vzkit" "$k" KiB
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# fetch NAME: one download of the big file from server NAME; appends its MiB/s and the
# server's CPU seconds per GiB to $WORK/NAME.speed and $WORK/NAME.cpu.
fetch() {
    local name=$1 pid url c0 c1 speed
    eval "pid=\$PID_$name url=\$BIG_$name"
    c0=$(cpu_ns "$pid")
    speed=$(curl -s -o /dev/null -w '%{speed_download}' "$url")
    c1=$(cpu_ns "$pid")
    awk -v b="$speed" 'BEGIN {printf "%.1f\n", b / 1048576}' >> "$WORK/$name.speed"
    awk -v d=$((c1 - c0)) -v mb="$SIZE_MB" 'BEGIN {printf "%.4f\n", d / 1e9 / (mb / 1024)}' \
        >> "$WORK/$name.cpu"
}
# syscalls_per_gib NAME: one more download with strace -c -f on the server; prints the calls
# per GiB of the most frequent system calls.
syscalls_per_gib() {
    local name=$1 pid url sp
    eval "pid=\$PID_$name url=\$BIG_$name"
    command -v strace >/dev/null || { echo "skip syscalls: needs the Debian package strace"; return; }
    strace -c -f -p "$pid" -o "$WORK/$name.strace" 2>/dev/null &
    sp=$!
    sleep 0.5
    curl -s -o /dev/null "$url"
    sleep 0.2
    kill -INT "$sp" 2>/dev/null
    wait "$sp" 2>/dev/null
    awk -v n="$name" -v mb="$SIZE_MB" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
        calls[$NF] = $4; total += $4 }
        END { printf "%-8s system calls per GiB: %d in all;", n, total * 1024 / mb
              for (c in calls) if (calls[c] * 1024 / mb >= 5) printf " %s %d", c, calls[c] * 1024 / mb
              printf "\n" }' "$WORK/$name.strace"
}
# finish NAME: medians of the fetches, wrk on the small file, peak RSS.
finish() {
    local name=$1 pid small mbps cpu rps="n/a" rss
    eval "pid=\$PID_$name small=\$SMALL_$name"
    mbps=$(median < "$WORK/$name.speed")
    cpu=$(median < "$WORK/$name.cpu")
    if command -v wrk >/dev/null; then
        rps=$(wrk -t4 -c50 -d"${WRK_SECONDS}s" "$small" 2>/dev/null | awk '/Requests\/sec/ {print $2}')
    fi
    rss=$(peak_rss_kb "$pid")
    printf '%-14s %10s MiB/s  %8s cpu-s/GiB  %10s req/s  peak RSS %s KiB   (runs: %s MiB/s; %s cpu-s/GiB)\n' \
        "$name" "$mbps" "$cpu" "$rps" "$rss" "$(paste -sd' ' "$WORK/$name.speed")" \
        "$(paste -sd' ' "$WORK/$name.cpu")"
    eval "MBPS_$name=$mbps CPU_$name=$cpu RPS_$name=$rps RSS_$name=$rss"
}
SERVERS=()

# ---- vzkit ----
"$TOOL" serve --port 0 --root "$WORK/root" --quiet > "$WORK/vzkit.out" &
PIDS+=($!)
VZ_PID=$!
for _ in $(seq 50); do grep -q listening "$WORK/vzkit.out" && break; sleep 0.1; done
VZ_PORT=$(sed -n 's/listening on .*:\([0-9]*\)/\1/p' "$WORK/vzkit.out")
PID_vzkit=$VZ_PID BIG_vzkit="http://127.0.0.1:$VZ_PORT/files/big.bin"
SMALL_vzkit="http://127.0.0.1:$VZ_PORT/files/small.bin"
SERVERS+=(vzkit)

# ---- nginx ----
if command -v nginx >/dev/null; then
    NG_PORT=$(free_port)
    mkdir -p "$WORK/nginx"
    cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $WORK/nginx;
    proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx;
    uwsgi_temp_path $WORK/nginx;
    scgi_temp_path $WORK/nginx;
    server { listen 127.0.0.1:$NG_PORT; root $WORK/root; }
}
CONF
    nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
    PIDS+=($!)
    NG_PID=$!
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/small.bin" && break; sleep 0.1; done
    PID_nginx=$NG_PID BIG_nginx="http://127.0.0.1:$NG_PORT/big.bin"
    SMALL_nginx="http://127.0.0.1:$NG_PORT/small.bin"
    SERVERS+=(nginx)
else
    echo "skip nginx: needs the Debian package nginx"
fi

# ---- libmicrohttpd ----
if pkg-config --exists libmicrohttpd 2>/dev/null && command -v cc >/dev/null; then
    cat > "$WORK/mhd.c" <<'SRC'
/* A file server over libmicrohttpd for the comparison: GET /NAME sends ROOT/NAME. */
#include <fcntl.h>
#include <microhttpd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static const char* root;
static enum MHD_Result answer(void* cls, struct MHD_Connection* c, const char* url,
                              const char* method, const char* version, const char* data,
                              size_t* size, void** state) {
    (void)cls; (void)version; (void)data; (void)size; (void)state;
    char path[4096];
    if (strcmp(method, "GET") || strstr(url, "..")) return MHD_NO;
    snprintf(path, sizeof path, "%s%s", root, url);
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st)) return MHD_NO;
    struct MHD_Response* r = MHD_create_response_from_fd64(st.st_size, fd);
    enum MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ret;
}
int main(int argc, char** argv) {
    root = argv[1];
    struct MHD_Daemon* d = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD, (uint16_t)atoi(argv[2]),
                                            NULL, NULL, &answer, NULL, MHD_OPTION_END);
    if (!d) return 1;
    pause();
    return 0;
}
SRC
    if cc -O2 -o "$WORK/mhd" "$WORK/mhd.c" $(pkg-config --cflags --libs libmicrohttpd) 2>/dev/null; then
        MHD_PORT=$(free_port)
        "$WORK/mhd" "$WORK/root" "$MHD_PORT" &
        PIDS+=($!)
        MHD_PID=$!
        for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$MHD_PORT/small.bin" && break; sleep 0.1; done
        PID_mhd=$MHD_PID BIG_mhd="http://127.0.0.1:$MHD_PORT/big.bin"
        SMALL_mhd="http://127.0.0.1:$MHD_PORT/small.bin"
        SERVERS+=(mhd)
    fi
else
    echo "skip libmicrohttpd: needs the Debian package libmicrohttpd-dev"
fi
command -v wrk >/dev/null || echo "skip req/s: needs the Debian package wrk"

# ---- the large file: rounds that alternate the order of the servers ----
for s in "${SERVERS[@]}"; do curl -s -o /dev/null "$(eval echo "\$BIG_$s")"; done  # warm-up
for round in $(seq "$PAIRS"); do
    if [ $((round % 2)) -eq 1 ]; then order=("${SERVERS[@]}"); else
        order=(); for ((i = ${#SERVERS[@]} - 1; i >= 0; i--)); do order+=("${SERVERS[$i]}"); done
    fi
    for s in "${order[@]}"; do fetch "$s"; done
done
echo "load average after the rounds: $(cut -d' ' -f1-3 /proc/loadavg)"
for s in "${SERVERS[@]}"; do finish "$s"; done
if [ "$SYSCALLS" = 1 ]; then
    for s in "${SERVERS[@]}"; do syscalls_per_gib "$s"; done
fi
if [ -n "${MBPS_nginx:-}" ]; then
    awk -v a="$MBPS_vzkit" -v b="$MBPS_nginx" 'BEGIN {printf "ratio vzkit/nginx throughput %.2f\n", a / b}'
    awk -v a="$CPU_vzkit" -v b="$CPU_nginx" 'BEGIN {if (a > 0) printf "ratio vzkit/nginx cpu-efficiency %.2f\n", b / a}'
    bench_lines nginx "nginx (sendfile)"
fi
if [ -n "${MBPS_mhd:-}" ]; then
    awk -v a="$MBPS_vzkit" -v b="$MBPS_mhd" 'BEGIN {printf "ratio vzkit/libmicrohttpd throughput %.2f\n", a / b}'
    if [ "$RPS_vzkit" != n/a ]; then
        awk -v a="$RPS_vzkit" -v b="$RPS_mhd" 'BEGIN {printf "ratio vzkit/libmicrohttpd req/s %.2f\n", a / b}'
    fi
    bench_lines mhd "libmicrohttpd"
fi

# ---- speed limit ----
"$TOOL" serve --port 0 --root "$WORK/root" --quiet --max-speed 10240 > "$WORK/limited.out" &
PIDS+=($!)
for _ in $(seq 50); do grep -q listening "$WORK/limited.out" && break; sleep 0.1; done
LIM_PORT=$(sed -n 's/listening on .*:\([0-9]*\)/\1/p' "$WORK/limited.out")
secs=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$LIM_PORT/files/limited.bin")
echo "speed limit 10240 B/s, 100 KiB took ${secs} s (expected about 10)"
