#!/usr/bin/env bash
# HTTPS on loopback, vzkit against curl and nginx in the same run, with certificates of a CA
# made here (openssl):
#   - 1 GiB over https from nginx: `vzkit get --cacert` against `curl --cacert` (interleaved,
#     median of RUNS, throughput ratio vzkit/curl) and vzkit's peak RSS;
#   - 1 GiB served over https to curl: `vzkit serve --tls-cert/--tls-key` against nginx with
#     the same certificate, runs interleaved (vzkit, nginx, vzkit, ...; median of RUNS), and
#     each server's CPU seconds per GiB (median);
#   - new TLS connections per second: wrk with "Connection: close" on a 4 KiB file (one
#     handshake and one small GET per connection), interleaved, against vzkit serve, nginx with
#     its own defaults and nginx with "ssl_protocols TLSv1.2 TLSv1.3" (what vzkit serves). wrk
#     resumes its sessions: over TLS 1.2 a resumed handshake makes no key exchange, over TLS 1.3
#     it still makes one (in the group the client's key share names), so the protocol and group
#     each server negotiated are printed with the figures. nginx runs one worker process; wrk's
#     20 connections fit one vzkit worker task (a task takes up to 60);
#   - full TLS handshakes per second: `openssl s_time -new` (no session resumed, one connection
#     at a time, a small GET each), interleaved, vzkit serve against nginx with its defaults;
#   - the client's connection rate: a loop of `vzkit get` against a loop of curl, a process
#     (so a new TLS connection) per small GET, to nginx with its defaults.
# Prints readable lines and the BENCH lines scripts/bench.sh collects.
#   usage: bench/peers/https.sh [BUILD_DIR]   (default build)
#   knobs: WRK_SECONDS (default 10), RUNS (default 5), STIME_SECONDS (default 5),
#          CLIENT_LOOPS (default 100)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
tool=$here/$build/tools/vzkit
WRK_SECONDS=${WRK_SECONDS:-10}
RUNS=${RUNS:-5}
STIME_SECONDS=${STIME_SECONDS:-5}
CLIENT_LOOPS=${CLIENT_LOOPS:-100}
for p in nginx curl openssl wrk bc; do
    command -v "$p" >/dev/null || { echo "skip: $p is not installed (packages nginx-light curl openssl wrk bc)"; exit 0; }
done
[ -x "$tool" ] || { echo "skip: no vzkit tool at $tool"; exit 0; }
"$tool" serve --help | grep -q -- --tls-cert || { echo "skip: this vzkit build has no TLS"; exit 0; }

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
avail_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
[ "$avail_kib" -gt $((3 << 20)) ] || { echo "skip: needs 3 GiB free in $work"; exit 0; }
# shellcheck source=bench/peers/lib/nginx.sh
. "$here/bench/peers/lib/nginx.sh"
WORK=$work
# shellcheck source=bench/peers/lib/timing.sh
. "$here/bench/peers/lib/timing.sh"
gib_root "$work"
head -c 4096 /dev/urandom > "$work/root/small.bin"

# A CA and a leaf for 127.0.0.1 signed by it.
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=vzkit bench CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$pki/leaf.key" -out "$pki/leaf.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$pki/ext"
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$pki/ext" -out "$pki/leaf.pem" 2>/dev/null
cat "$pki/leaf.pem" "$pki/ca.pem" > "$pki/chain.pem"

# nginx with TLS on two ports (its defaults; TLS 1.2 and 1.3); as lib/nginx.sh otherwise.
nport=$(free_port)
n13port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http { access_log off; sendfile on; client_body_temp_path $work/body;
  server { listen 127.0.0.1:$nport ssl; root $work/root;
    ssl_certificate $pki/chain.pem; ssl_certificate_key $pki/leaf.key;
    location /files/ { alias $work/root/; } }
  server { listen 127.0.0.1:$n13port ssl; root $work/root; ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $pki/chain.pem; ssl_certificate_key $pki/leaf.key;
    location /files/ { alias $work/root/; } } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do
    curl -s --cacert "$pki/ca.pem" -o /dev/null "https://127.0.0.1:$nport/small.bin" && break
    sleep 0.05
done
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)

vport=$(free_port)
"$tool" serve --port "$vport" --root "$work/root" --quiet --max-per-peer 0 \
    --tls-cert "$pki/chain.pem" --tls-key "$pki/leaf.key" > "$work/serve.out" &
serve_pid=$!
pids+=("$serve_pid")
for _ in $(seq 100); do grep -q listening "$work/serve.out" && break; sleep 0.05; done

# cpu_ticks PID: user + system clock ticks of the process so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)

# 1. The client: 1 GiB from nginx.
url="https://127.0.0.1:$nport/1g.bin"
: > "$work/get_v" && : > "$work/get_c"
for _ in $(seq "$RUNS"); do  # interleaved: vzkit, curl, vzkit, ...
    time_of vzkit "$tool" get "$url" --cacert "$pki/ca.pem" -o /dev/null --quiet >> "$work/get_v"
    time_of curl curl -s --cacert "$pki/ca.pem" -o /dev/null "$url" >> "$work/get_c"
done
v=$(median < "$work/get_v")
c=$(median < "$work/get_c")
rss=$( { /usr/bin/time -f '%M' "$tool" get "$url" --cacert "$pki/ca.pem" -o /dev/null --quiet >/dev/null || true; } 2>&1 | tail -1 )
echo "vzkit get 1 GiB over https: ${v}s, curl: ${c}s (median of $RUNS); vzkit peak RSS ${rss} KiB"
bench_gib_line "HTTPS GET 1 GiB from nginx on loopback, median of $RUNS vs curl" "$v" "$c"
echo "BENCH HTTPS GET 1 GiB, vzkit get peak RSS (lower is better; goal 16384 KiB)|${rss} KiB|16384 KiB|$(echo "$rss / 16384" | bc -l | awk '{printf "%.2f", $1}')"

# 2. The servers: 1 GiB to curl, and the server's CPU per GiB, runs interleaved.
echo "load average before the server runs: $(cut -d' ' -f1-3 /proc/loadavg)"
# serve_once NAME URL PID: one run; prints "SECONDS CPU_SECONDS".
serve_once() {
    local t0 t1 s
    t0=$(cpu_ticks "$3")
    s=$(time_of "$1" curl -s --cacert "$pki/ca.pem" -o /dev/null "$2")
    t1=$(cpu_ticks "$3")
    echo "$s $(echo "($t1 - $t0) / $tick" | bc -l)"
}
: > "$work/serve_vzkit" && : > "$work/serve_nginx"
for _ in $(seq "$RUNS"); do
    serve_once vzkit "https://127.0.0.1:$vport/files/1g.bin" "$serve_pid" >> "$work/serve_vzkit"
    serve_once nginx "https://127.0.0.1:$nport/files/1g.bin" "$nginx_worker" >> "$work/serve_nginx"
done
SEC_vzkit=$(awk '{print $1}' "$work/serve_vzkit" | median)
SEC_nginx=$(awk '{print $1}' "$work/serve_nginx" | median)
CPU_vzkit=$(awk '{print $2}' "$work/serve_vzkit" | median | awk '{printf "%.2f", $1}')
CPU_nginx=$(awk '{print $2}' "$work/serve_nginx" | median | awk '{printf "%.2f", $1}')
echo "1 GiB over https to curl (median of $RUNS, interleaved): vzkit serve ${SEC_vzkit}s (${CPU_vzkit} CPU-s), nginx ${SEC_nginx}s (${CPU_nginx} CPU-s)"
awk -v v="$SEC_vzkit" -v n="$SEC_nginx" -v r="$RUNS" 'BEGIN { if (v > 0 && n > 0)
    printf "BENCH HTTPS server 1 GiB to curl, median of %d interleaved vs nginx|%.1f MB/s|%.1f MB/s|%.2f\n",
           r, 1073.741824 / v, 1073.741824 / n, n / v }'
awk -v v="$CPU_vzkit" -v n="$CPU_nginx" 'BEGIN { if (v > 0 && n > 0)
    printf "BENCH HTTPS server CPU per GiB (lower is better) vs nginx|%.2f CPU-s|%.2f CPU-s|%.2f\n",
           v, n, v / n }'

# bench_rate WORK FORMAT VZKIT PEER: one BENCH line of two rates and their ratio (nothing
# when either run failed).
bench_rate() {
    awk -v w="$1" -v f="$2" -v v="$3" -v n="$4" 'BEGIN { if (v > 0 && n > 0)
        printf "BENCH %s|" f " conn/s|" f " conn/s|%.2f\n", w, v, n, v / n }'
}
# per_second COUNT T0: COUNT over the wall time since T0 (date +%s.%N).
per_second() {
    awk -v n="${1:-0}" -v a="$2" -v b="$(date +%s.%N)" 'BEGIN { if (b > a) printf "%.1f\n", n / (b - a) }'
}
# 3. New TLS connections per second: every request on a connection of its own.
echo "load average before the connection runs: $(cut -d' ' -f1-3 /proc/loadavg)"
# negotiated PORT: the protocol and key-exchange group a default OpenSSL client gets.
negotiated() {
    openssl s_client -connect "127.0.0.1:$1" -CAfile "$pki/ca.pem" </dev/null 2>/dev/null |
        awk '/^New, / {sub(/^New, /, ""); sub(/,.*/, ""); p=$0}
             /Server Temp Key/ {sub(/.*Temp Key: /, ""); g=$0} END {print p ", " g}'
}
rps() {
    wrk -t2 -c20 -d"${WRK_SECONDS}s" -H 'Connection: close' "$1" 2>&1 | tee -a "$work/logs/wrk.txt" |
        awk '/Requests\/sec/ {print $2}'
}
: > "$work/rps_v" && : > "$work/rps_n" && : > "$work/rps_n13"
for _ in 1 2 3; do
    rps "https://127.0.0.1:$vport/files/small.bin" >> "$work/rps_v"
    rps "https://127.0.0.1:$nport/files/small.bin" >> "$work/rps_n"
    rps "https://127.0.0.1:$n13port/files/small.bin" >> "$work/rps_n13"
done
rv=$(median < "$work/rps_v")
rn=$(median < "$work/rps_n")
rn13=$(median < "$work/rps_n13")
echo "new TLS connections per second (4 KiB GET each, median of 3 interleaved):"
echo "  vzkit serve        ${rv}  ($(negotiated "$vport"))"
echo "  nginx (defaults)   ${rn}  ($(negotiated "$nport"))"
echo "  nginx TLS 1.2+1.3  ${rn13}  ($(negotiated "$n13port"))"
bench_rate "HTTPS new connections per second, one 4 KiB GET each, wrk -c20 vs nginx defaults" \
    %.0f "$rv" "$rn"
bench_rate "HTTPS new connections per second, wrk -c20 vs nginx with TLS 1.2 and 1.3" %.0f "$rv" "$rn13"

# 4. Full handshakes: `openssl s_time -new` makes every connection without resuming a session
#    (one client, one connection at a time, a small GET each), so both servers make a key
#    exchange per connection whatever the protocol.
# (s_time's own "real seconds" are whole seconds: the wall time is taken here.)
full_rate() {
    local t0 n
    t0=$(date +%s.%N)
    n=$(openssl s_time -connect "127.0.0.1:$1" -CAfile "$pki/ca.pem" -new -time "$STIME_SECONDS" \
        -www /files/small.bin 2>/dev/null | tee -a "$work/logs/s_time.txt" |
        awk '/connections in [0-9.]+ real seconds/ {print $1}')
    per_second "$n" "$t0"
}
: > "$work/full_v" && : > "$work/full_n"
for _ in 1 2 3; do
    full_rate "$vport" >> "$work/full_v"
    full_rate "$nport" >> "$work/full_n"
done
fv=$(median < "$work/full_v")
fn=$(median < "$work/full_n")
echo "full TLS handshakes per second (openssl s_time -new, median of 3 interleaved):"
echo "  vzkit serve ${fv}   nginx (defaults) ${fn}"
bench_rate "HTTPS new connections per second, full handshakes (openssl s_time -new) vs nginx defaults" \
    %.1f "$fv" "$fn"

# 5. The client's connection rate against nginx: a loop of CLIENT_LOOPS processes, each one
#    small GET over a new TLS connection (a process shares no session with the next), vzkit get
#    against curl, interleaved rounds; process start-up is part of both figures.
client_rate() {
    local t0 i
    t0=$(date +%s.%N)
    for ((i = 0; i < CLIENT_LOOPS; i++)); do "$@" >/dev/null 2>&1 || return 0; done
    per_second "$CLIENT_LOOPS" "$t0"
}
small="https://127.0.0.1:$nport/files/small.bin"
: > "$work/cl_v" && : > "$work/cl_c"
for _ in 1 2 3; do
    client_rate "$tool" get "$small" --cacert "$pki/ca.pem" -o /dev/null --quiet >> "$work/cl_v"
    client_rate curl -s --cacert "$pki/ca.pem" -o /dev/null "$small" >> "$work/cl_c"
done
cv=$(median < "$work/cl_v")
cc=$(median < "$work/cl_c")
echo "client connections per second to nginx (a process per GET, $CLIENT_LOOPS each, median of 3):"
echo "  vzkit get ${cv}   curl ${cc}"
bench_rate "HTTPS client new connections per second to nginx, a process per GET, vs curl" \
    %.1f "$cv" "$cc"
