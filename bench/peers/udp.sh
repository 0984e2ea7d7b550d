#!/usr/bin/env bash
# The UDP file transfer against UDT (libudt-dev) and plain TCP, same run:
#   1. SIZE_MB (default 512) MiB over loopback: vzkit udp-get, a UDT sendfile/recvfile pair,
#      a TCP sendfile/recv pair;
#   2. NS_MB (default 64) MiB between two network namespaces joined by a veth pair, with
#      nftables dropping 0 / 1 / 5 / 10 % of the packets arriving on each side (root only;
#      skipped otherwise).
# Prints MB/s per tool and "ratio vzkit/PEER" lines (> 1: vzkit is faster). Loopback and the
# script's own namespaces only.
#   usage: bench/peers/udp.sh [BUILD_DIR]   (default build)
set -u
BUILD=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
TOOL=$here/$BUILD/tools/vzkit
SIZE_MB=${SIZE_MB:-512}
NS_MB=${NS_MB:-64}
[ -x "$TOOL" ] || { echo "skip: $TOOL not built"; exit 0; }
command -v python3 >/dev/null || { echo "skip: needs python3 (TCP reference)"; exit 0; }

work=$(mktemp -d)
pids=()
nsA=vzbA$$; nsB=vzbB$$
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    ip netns del "$nsA" 2>/dev/null; ip netns del "$nsB" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# ---- helpers ---------------------------------------------------------------------------
have_udt=0
if [ -f /usr/include/udt/udt.h ] || [ -f /usr/include/udt.h ]; then
    inc=/usr/include; [ -f /usr/include/udt/udt.h ] && inc=/usr/include/udt
    cat > "$work/udtpeer.cpp" <<'CPP'
// Minimal UDT file peer: `udtpeer serve PORT FILE` sends FILE to each client; `udtpeer get
// HOST PORT OUT` receives it.
#include <udt.h>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
int main(int argc, char** argv) {
    UDT::startup();
    if (argc == 4 && !strcmp(argv[1], "serve")) {
        UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{}; a.sin_family = AF_INET; a.sin_port = htons(atoi(argv[2]));
        a.sin_addr.s_addr = INADDR_ANY;
        if (UDT::bind(s, (sockaddr*)&a, sizeof a) || UDT::listen(s, 4)) return 1;
        printf("ready\n"); fflush(stdout);
        for (;;) {
            sockaddr_in c; int n = sizeof c;
            UDTSOCKET r = UDT::accept(s, (sockaddr*)&c, &n);
            if (r == UDT::INVALID_SOCK) return 1;
            std::fstream f(argv[3], std::ios::in | std::ios::binary);
            f.seekg(0, std::ios::end); int64_t size = f.tellg(); f.seekg(0);
            UDT::send(r, (char*)&size, sizeof size, 0);
            int64_t off = 0;
            UDT::sendfile(r, f, off, size);
            char b; UDT::recv(r, &b, 1, 0);
            UDT::close(r);
        }
    }
    if (argc == 5 && !strcmp(argv[1], "get")) {
        UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{}; a.sin_family = AF_INET; a.sin_port = htons(atoi(argv[3]));
        inet_pton(AF_INET, argv[2], &a.sin_addr);
        if (UDT::connect(s, (sockaddr*)&a, sizeof a)) return 1;
        int64_t size = 0;
        if (UDT::recv(s, (char*)&size, sizeof size, 0) <= 0) return 1;
        std::fstream f(argv[4], std::ios::out | std::ios::binary | std::ios::trunc);
        int64_t off = 0;
        if (UDT::recvfile(s, f, off, size) != size) return 1;
        char b = 1; UDT::send(s, &b, 1, 0);
        UDT::close(s);
        return 0;
    }
    return 2;
}
CPP
    g++ -O2 -I"$inc" "$work/udtpeer.cpp" -o "$work/udtpeer" -ludt -lpthread 2>/dev/null && have_udt=1
fi
[ "$have_udt" = 1 ] || echo "note: UDT column skipped (needs the Debian package libudt-dev)"

cat > "$work/tcppeer.py" <<'PY'
import os, socket, sys
if sys.argv[1] == "serve":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[2], int(sys.argv[3]))); s.listen(4); print("ready", flush=True)
    while True:
        c, _ = s.accept()
        with open(sys.argv[4], "rb") as f:
            os.sendfile(c.fileno(), f.fileno(), 0, os.fstat(f.fileno()).st_size)
        c.close()
else:
    c = socket.create_connection((sys.argv[2], int(sys.argv[3])))
    buf = bytearray(1 << 20); v = memoryview(buf)
    with open(sys.argv[4], "wb") as f:
        while True:
            n = c.recv_into(buf)
            if n == 0: break
            f.write(v[:n])
PY

free_port() { python3 -c 'import socket,sys;s=socket.socket(socket.AF_INET,getattr(socket,sys.argv[1]));s.bind(("0.0.0.0",0));print(s.getsockname()[1])' "$1"; }
secs_of() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || { echo fail; return; }; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
mbps() { [ "$2" = fail ] && { echo fail; return; }; echo "scale=1; $1 / $2 / 1000000" | bc -l; }
ratio() { { [ "$1" = fail ] || [ "$2" = fail ]; } && { echo "n/a"; return; }; echo "scale=2; $1 / $2" | bc -l; }

# Runs the three transfers of file $1 ($2 bytes) from a server at $3 (run with prefix $4 for
# the server side, $5 for the client side); prints one line.
compare() {
    local file=$1 bytes=$2 host=$3 srvpre=$4 clipre=$5 label=$6
    local up tp vp v t u
    up=$(free_port SOCK_DGRAM)
    $srvpre "$TOOL" udp-serve --bind "$host" --port "$up" --serve-dir "$(dirname "$file")" --quiet > "$work/us.log" 2>&1 &
    pids+=($!)
    tp=$(free_port SOCK_STREAM)
    $srvpre python3 "$work/tcppeer.py" serve "$host" "$tp" "$file" > "$work/ts.log" 2>&1 &
    pids+=($!)
    if [ "$have_udt" = 1 ]; then
        vp=$(free_port SOCK_DGRAM)
        $srvpre "$work/udtpeer" serve "$vp" "$file" > "$work/vs.log" 2>&1 &
        pids+=($!)
    fi
    sleep 0.5
    rm -f "$work/out"
    v=$(secs_of $clipre "$TOOL" udp-get "$host:$up" "$(basename "$file")" -o "$work/out" --quiet)
    cmp -s "$file" "$work/out" || v=fail
    rm -f "$work/out"
    t=$(secs_of $clipre python3 "$work/tcppeer.py" get "$host" "$tp" "$work/out")
    rm -f "$work/out"
    u=fail
    if [ "$have_udt" = 1 ]; then
        u=$(secs_of timeout 300 $clipre "$work/udtpeer" get "$host" "$vp" "$work/out")
    fi
    rm -f "$work/out"
    local vm tm um
    vm=$(mbps "$bytes" "$v"); tm=$(mbps "$bytes" "$t"); um=$(mbps "$bytes" "$u")
    echo "$label: vzkit $vm MB/s, tcp $tm MB/s, udt $um MB/s"
    echo "ratio vzkit/tcp $label $(ratio "$vm" "$tm")"
    [ "$have_udt" = 1 ] && echo "ratio vzkit/udt $label $(ratio "$vm" "$um")"
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    pids=()
}

echo "machine: $(nproc) cores"
mkdir -p "$work/files"
head -c $((SIZE_MB << 20)) /dev/urandom > "$work/files/big.bin"
compare "$work/files/big.bin" $((SIZE_MB << 20)) 127.0.0.1 "" "" "loopback ${SIZE_MB}MiB"

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
    echo "skip: namespace runs need root, ip and nft (packages iproute2, nftables)"
    exit 0
fi
ip netns add "$nsA" && ip netns add "$nsB" &&
    ip link add vzbva$$ type veth peer name vzbvb$$ &&
    ip link set vzbva$$ netns "$nsA" && ip link set vzbvb$$ netns "$nsB" &&
    ip -n "$nsA" addr add 10.214.0.1/24 dev vzbva$$ && ip -n "$nsB" addr add 10.214.0.2/24 dev vzbvb$$ &&
    ip -n "$nsA" link set vzbva$$ up && ip -n "$nsB" link set vzbvb$$ up &&
    ip -n "$nsA" link set lo up && ip -n "$nsB" link set lo up ||
    { echo "skip: cannot create the namespace pair"; exit 0; }
head -c $((NS_MB << 20)) /dev/urandom > "$work/files/ns.bin"
for loss in 0 1 5 10; do
    for ns in "$nsA" "$nsB"; do
        ip netns exec "$ns" nft delete table inet vzb 2>/dev/null
        [ "$loss" = 0 ] && continue
        ip netns exec "$ns" nft "table inet vzb { chain in { type filter hook input priority 0; policy accept; meta l4proto { udp, tcp } numgen random mod 100 < $loss drop; }; }"
    done
    compare "$work/files/ns.bin" $((NS_MB << 20)) 10.214.0.2 "ip netns exec $nsB" "ip netns exec $nsA" \
        "veth ${NS_MB}MiB ${loss}% loss"
done
