#!/usr/bin/env bash
# An error answer with a huge body: a 500 whose body is 200 MiB, fetched on loopback by
# `vzkit get -o FILE` and by `curl -f -o FILE`. Both must fail without writing FILE; the
# figure is the peak RSS of each run (/usr/bin/time), since the body must never be held in
# memory (vzkit keeps its first 4 KiB for the message; the goal is at most 16 MiB).
#   usage: bench/peers/http_error_body.sh [BUILD_DIR]   (default build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
tool=$here/$build/tools/vzkit
command -v python3 >/dev/null || { echo "skip: python3 is not installed (package python3)"; exit 0; }
command -v curl >/dev/null || { echo "skip: curl is not installed (package curl)"; exit 0; }
[ -x /usr/bin/time ] || { echo "skip: /usr/bin/time is not installed (package time)"; exit 0; }
[ -x "$tool" ] || { echo "no vzkit tool at $tool"; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The scripted server of the client tests prints "PORT n" once it listens.
python3 "$here/tests/http/peers/http_client_peer.py" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
port=$(awk '/^PORT / {print $2; exit}' "$work/server.out")
[ -n "$port" ] || { echo "the scripted server did not start"; exit 1; }
url="http://127.0.0.1:$port/bigerror/209715200"

# peak_kib WHO FILE CMD...: the peak RSS in KiB of CMD, which must leave FILE absent.
peak_kib() {
    local who=$1 file=$2 rss
    shift 2
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1 || true
    rss=$(tail -1 "$work/rss")
    if [ -e "$file" ]; then echo "$who wrote the error body to $file" >&2; rss="failed (wrote the file)"; fi
    echo "$rss"
}
v=$(peak_kib vzkit "$work/v.bin" "$tool" get "$url" -o "$work/v.bin" --quiet)
c=$(peak_kib curl "$work/c.bin" curl -s -f -o "$work/c.bin" "$url")
echo "vzkit get, 500 with a 200 MiB body: peak RSS ${v} KiB, $( [ -e "$work/v.bin" ] && echo "file written" || echo "no file written")"
echo "curl -f,   500 with a 200 MiB body: peak RSS ${c} KiB, $( [ -e "$work/c.bin" ] && echo "file written" || echo "no file written")"
if [[ "$v" =~ ^[0-9]+$ && "$c" =~ ^[0-9]+$ ]]; then
    echo "BENCH HTTP GET of a 500 with a 200 MiB body, peak RSS (lower is better) vs curl -f|$v KiB|$c KiB|$(echo "$v / $c" | bc -l | awk '{printf "%.2f", $1}')"
else
    echo "BENCH HTTP GET of a 500 with a 200 MiB body, peak RSS (lower is better) vs curl -f|$v|$c|n/a"
fi
