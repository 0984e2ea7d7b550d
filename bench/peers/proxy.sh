#!/usr/bin/env bash
# 1 GiB over loopback from nginx through microsocks (SOCKS5 with username/password):
# `vzkit get --proxy socks5://...` against `curl --socks5`. Prints the median seconds of 5 runs
# for each, "ratio vzkit/peer" as a throughput ratio (> 1: vzkit is faster) and the BENCH
# line scripts/bench.sh collects.
#   usage: bench/peers/proxy.sh [BUILD_DIR]   (default build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
tool=$here/$build/tools/vzkit
command -v nginx >/dev/null || { echo "skip: nginx is not installed (package nginx-light)"; exit 0; }
command -v curl >/dev/null || { echo "skip: curl is not installed (package curl)"; exit 0; }
command -v microsocks >/dev/null || { echo "skip: microsocks is not installed (package microsocks)"; exit 0; }
[ -x "$tool" ] || { echo "no vzkit tool at $tool"; exit 1; }

work=$(mktemp -d)
nginx_pid=
socks_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  [ -n "$socks_pid" ] && kill "$socks_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/peers/lib/nginx.sh
. "$here/bench/peers/lib/nginx.sh"
gib_root "$work"
port=$(free_port)
sport=$(free_port)
start_nginx "$work" "$port"
microsocks -i 127.0.0.1 -p "$sport" -u bench -P benchpw >/dev/null 2>&1 &
socks_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --socks5 "127.0.0.1:$sport" --proxy-user bench:benchpw "http://127.0.0.1:$port/" \
    2>/dev/null && break
  sleep 0.05
done
url="http://127.0.0.1:$port/1g.bin"

WORK=$work
# shellcheck source=bench/peers/lib/timing.sh
. "$here/bench/peers/lib/timing.sh"

v=$(for _ in 1 2 3 4 5; do
  time_of vzkit "$tool" get "$url" -o /dev/null --quiet --proxy "socks5://bench:benchpw@127.0.0.1:$sport"
done | median)
c=$(for _ in 1 2 3 4 5; do
  time_of curl curl -s -o /dev/null --socks5 "127.0.0.1:$sport" --proxy-user bench:benchpw "$url"
done | median)
echo "vzkit get --proxy socks5 1 GiB: ${v}s (median of 5)"
echo "curl --socks5           1 GiB: ${c}s (median of 5)"
echo "ratio vzkit/peer $(echo "$c / $v" | bc -l | cut -c1-5)"
# The line scripts/bench.sh collects: MB/s (10^6 bytes/s) of the median runs, ratio vzkit/curl.
bench_gib_line "HTTP GET 1 GiB via microsocks SOCKS5 (user/password), median of 5 vs curl --socks5" "$v" "$c"
