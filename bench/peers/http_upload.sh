#!/usr/bin/env bash
# Uploads received by the embedded HTTP server against nginx's WebDAV PUT, same run, loopback:
# curl -T sends SIZE_MB MiB (default 512) to `vzkit serve --upload` and to nginx
# (dav_methods PUT), 3 rounds each into a folder on the same disk; the median seconds give
# MB/s. vzkit syncs every stored file to the disk before it answers (nginx does not), so the
# figure includes the cost of that guarantee. A round whose curl fails or whose stored file
# differs from the source is reported as failed instead of timed.
#   usage: bench/peers/http_upload.sh [BUILD_DIR]   (default build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
tool=$here/$build/tools/vzkit
size_mb=${SIZE_MB:-512}
command -v nginx >/dev/null || { echo "skip: nginx is not installed (package nginx-light)"; exit 0; }
command -v curl >/dev/null || { echo "skip: curl is not installed (package curl)"; exit 0; }
[ -x "$tool" ] || { echo "skip: no vzkit tool at $tool"; exit 0; }

work=$(mktemp -d /tmp/vzkit_upload_bench.XXXXXX)
nginx_pid=
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/peers/lib/nginx.sh
. "$here/bench/peers/lib/nginx.sh"
WORK=$work
# shellcheck source=bench/peers/lib/timing.sh
. "$here/bench/peers/lib/timing.sh"

mkdir -p "$work/root" "$work/logs" "$work/body" "$work/vzkit-up"
chmod 755 "$work"
chmod 777 "$work/root" "$work/body"  # nginx workers run as an unprivileged user
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/src.bin"
cat "$work/src.bin" > /dev/null  # into the page cache for both servers alike

nport=$(free_port)
start_nginx "$work" "$nport" "dav_methods PUT; client_max_body_size 0; create_full_put_path on;"
"$tool" serve --port 0 --upload "$work/vzkit-up" --quiet > "$work/serve.out" &
serve_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
vport=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/serve.out")
[ -n "$vport" ] || { echo "vzkit serve did not start"; exit 1; }

# put WHO URL STORED: one timed curl -T; a stored file unlike the source marks WHO failed.
put() {
  local who=$1 url=$2 stored=$3 t
  t=$(time_of "$who" curl -sf -o /dev/null -T "$work/src.bin" "$url")
  cmp -s "$work/src.bin" "$stored" || echo "$who" >> "$work/failed"
  rm -f "$stored"
  echo "$t"
}
v=$(for _ in 1 2 3; do put vzkit "http://127.0.0.1:$vport/upload/big.bin" "$work/vzkit-up/big.bin"; done | median)
n=$(for _ in 1 2 3; do put nginx "http://127.0.0.1:$nport/big.bin" "$work/root/big.bin"; done | median)
echo "vzkit serve upload ${size_mb} MiB: ${v}s (median of 3)"
echo "nginx PUT          ${size_mb} MiB: ${n}s (median of 3)"
failed vzkit || failed nginx || echo "ratio vzkit/peer $(echo "$n / $v" | bc -l | cut -c1-5)"
bench_mb_line "HTTP upload ${size_mb} MiB from curl -T, median of 3 vs nginx dav PUT" \
  "$(echo "$size_mb * 1.048576" | bc -l)" "$v" "$n" nginx
