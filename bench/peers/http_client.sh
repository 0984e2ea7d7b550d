#!/usr/bin/env bash
# 1 GiB over loopback from nginx: `vzkit get -o /dev/null` against `curl -o /dev/null`, then
# both writing a file in the script's temporary folder (removed before every run).
# Prints the median seconds of 5 runs for each, "ratio vzkit/peer" as a throughput ratio
# (> 1: vzkit is faster), vzkit's peak RSS and the BENCH lines scripts/bench.sh collects.
#   usage: bench/peers/http_client.sh [BUILD_DIR]   (default build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
tool=$here/$build/tools/vzkit
command -v nginx >/dev/null || { echo "skip: nginx is not installed (package nginx-light)"; exit 0; }
command -v curl >/dev/null || { echo "skip: curl is not installed (package curl)"; exit 0; }
[ -x "$tool" ] || { echo "no vzkit tool at $tool"; exit 1; }

work=$(mktemp -d)
nginx_pid=
cleanup() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
# shellcheck source=bench/peers/lib/nginx.sh
. "$here/bench/peers/lib/nginx.sh"
gib_root "$work"
port=$(free_port)
start_nginx "$work" "$port"
url="http://127.0.0.1:$port/1g.bin"

WORK=$work
# shellcheck source=bench/peers/lib/timing.sh
. "$here/bench/peers/lib/timing.sh"

v=$(for _ in 1 2 3 4 5; do time_of vzkit "$tool" get "$url" -o /dev/null --quiet; done | median)
c=$(for _ in 1 2 3 4 5; do time_of curl curl -s -o /dev/null "$url"; done | median)
# Into a file: the runs alternate so both meet the same load and the same disk.
out=$work/out.bin
: > "$work/file_v"
: > "$work/file_c"
for _ in 1 2 3 4 5; do
  rm -f "$out" "$out.part"; sync
  time_of vzkit "$tool" get "$url" -o "$out" --quiet >> "$work/file_v"
  rm -f "$out"; sync
  time_of curl curl -s -o "$out" "$url" >> "$work/file_c"
done
rm -f "$out"
fv=$(median < "$work/file_v")
fc=$(median < "$work/file_c")
rss=$( { /usr/bin/time -f '%M' "$tool" get "$url" -o /dev/null --quiet >/dev/null || true; } 2>&1 | tail -1 )
echo "vzkit get 1 GiB: ${v}s (median of 5)"
echo "curl      1 GiB: ${c}s (median of 5)"
echo "ratio vzkit/peer $(echo "$c / $v" | bc -l | cut -c1-5)"
echo "vzkit get 1 GiB into a file: ${fv}s (median of 5)"
echo "curl      1 GiB into a file: ${fc}s (median of 5)"
echo "ratio vzkit/peer into a file $(echo "$fc / $fv" | bc -l | cut -c1-5)"
echo "vzkit peak RSS: ${rss} KiB"
# The line scripts/bench.sh collects: MB/s (10^6 bytes/s) of the median runs, ratio vzkit/curl.
bench_gib_line "HTTP GET 1 GiB from nginx on loopback, median of 5 vs curl" "$v" "$c"
bench_gib_line "HTTP GET 1 GiB from nginx into a file, median of 5 vs curl -o FILE" "$fv" "$fc"
