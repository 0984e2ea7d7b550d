#!/usr/bin/env bash
# HTTPS on loopback, vzkit against curl and nginx in the same run, with certificates of a CA
# made here (openssl):
#   - 1 GiB over https from nginx: `vzkit get --cacert` against `curl --cacert` (median of 5,
#     throughput ratio vzkit/curl) and vzkit's peak RSS;
#   - 1 GiB served over https to curl: `vzkit serve --tls-cert/--tls-key` against nginx with
#     the same certificate (median of 3) and each server's CPU seconds per GiB;
#   - new TLS connections per second: wrk with "Connection: close" on a 4 KiB file (one
#     handshake and one small GET per connection) against each server.
# Prints readable lines and the BENCH lines scripts/bench.sh collects.
#   usage: bench/peers/https.sh [BUILD_DIR]   (default build)
#   knobs: WRK_SECONDS (default 10), RUNS (default 5)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
tool=$here/$build/tools/vzkit
WRK_SECONDS=${WRK_SECONDS:-10}
RUNS=${RUNS:-5}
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

# nginx with TLS on one port; the same settings as lib/nginx.sh otherwise.
nport=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http { access_log off; sendfile on; client_body_temp_path $work/body;
  server { listen 127.0.0.1:$nport ssl; root $work/root;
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
v=$(for _ in $(seq "$RUNS"); do time_of vzkit "$tool" get "$url" --cacert "$pki/ca.pem" -o /dev/null --quiet; done | median)
c=$(for _ in $(seq "$RUNS"); do time_of curl curl -s --cacert "$pki/ca.pem" -o /dev/null "$url"; done | median)
rss=$( { /usr/bin/time -f '%M' "$tool" get "$url" --cacert "$pki/ca.pem" -o /dev/null --quiet >/dev/null || true; } 2>&1 | tail -1 )
echo "vzkit get 1 GiB over https: ${v}s, curl: ${c}s (median of $RUNS); vzkit peak RSS ${rss} KiB"
bench_gib_line "HTTPS GET 1 GiB from nginx on loopback, median of $RUNS vs curl" "$v" "$c"
echo "BENCH HTTPS GET 1 GiB, vzkit get peak RSS (lower is better; goal 16384 KiB)|${rss} KiB|16384 KiB|$(echo "$rss / 16384" | bc -l | awk '{printf "%.2f", $1}')"

# 2. The servers: 1 GiB to curl, and the server's CPU per GiB.
# serve_run NAME URL PID: sets SEC_<NAME> (median seconds) and CPU_<NAME> (CPU s per GiB).
serve_run() {
    local name=$1 u=$2 pid=$3 t0 t1 s
    t0=$(cpu_ticks "$pid")
    s=$(for _ in 1 2 3; do time_of "$name" curl -s --cacert "$pki/ca.pem" -o /dev/null "$u"; done | median)
    t1=$(cpu_ticks "$pid")
    eval "SEC_$name=$s"
    eval "CPU_$name=$(echo "($t1 - $t0) / $tick / 3" | bc -l | awk '{printf "%.2f", $1}')"
}
serve_run vzkit "https://127.0.0.1:$vport/files/1g.bin" "$serve_pid"
serve_run nginx "https://127.0.0.1:$nport/files/1g.bin" "$nginx_worker"
echo "1 GiB over https to curl: vzkit serve ${SEC_vzkit}s (${CPU_vzkit} CPU-s), nginx ${SEC_nginx}s (${CPU_nginx} CPU-s)"
awk -v v="$SEC_vzkit" -v n="$SEC_nginx" 'BEGIN { if (v > 0 && n > 0)
    printf "BENCH HTTPS server 1 GiB to curl, median of 3 vs nginx|%.1f MB/s|%.1f MB/s|%.2f\n",
           1073.741824 / v, 1073.741824 / n, n / v }'
awk -v v="$CPU_vzkit" -v n="$CPU_nginx" 'BEGIN { if (v > 0 && n > 0)
    printf "BENCH HTTPS server CPU per GiB (lower is better) vs nginx|%.2f CPU-s|%.2f CPU-s|%.2f\n",
           v, n, v / n }'

# 3. New TLS connections per second: every request on a connection of its own.
rps() {
    wrk -t2 -c20 -d"${WRK_SECONDS}s" -H 'Connection: close' "$1" 2>&1 | tee -a "$work/logs/wrk.txt" |
        awk '/Requests\/sec/ {print $2}'
}
rv=$(rps "https://127.0.0.1:$vport/files/small.bin")
rn=$(rps "https://127.0.0.1:$nport/files/small.bin")
echo "new TLS connections per second (4 KiB GET each): vzkit serve ${rv}, nginx ${rn}"
awk -v v="$rv" -v n="$rn" 'BEGIN { if (v > 0 && n > 0)
    printf "BENCH HTTPS new connections per second, one 4 KiB GET each, wrk -c20 vs nginx|%.0f conn/s|%.0f conn/s|%.2f\n",
           v, n, v / n }'
