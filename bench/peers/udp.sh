#!/usr/bin/env bash
# The UDP file transfer against UDT (libudt-dev) and plain TCP, side by side in one run:
#   1. SIZE_MB (default 512) MiB over loopback: `vzkit udp-get` from `vzkit udp-serve`, a UDT
#      sendfile/recvfile pair (a tiny peer built here against libudt), a TCP sendfile/recv pair
#      (python3; congestion control bbr where the kernel has it, else the system default);
#   2. NS_MB (default 64) MiB between two network namespaces that this script makes, joined by
#      a veth pair, with nftables dropping 0 / 1 / 5 / 10 % of the packets arriving on each
#      side (numgen random) and, with any loss, duplicating DUP_PCT (default 1) % of the
#      packets each side sends (a second rule). Root only; skipped otherwise.
# Every run is bounded by `timeout` (RUN_TIMEOUT seconds, default 120), its exit status is
# checked and the copy's sha256 compared with the source: a run that fails any of these is
# reported as "failed (...)", never as a figure. Besides readable lines it prints, per
# condition, one line per peer in the form scripts/bench.sh collects:
#   BENCH <work> vs <peer>|<vzkit MB/s>|<peer MB/s>|<vzkit/peer>
# Loopback and the script's own namespaces only; it ends only the processes it started, by
# PID, and deletes its namespaces on exit.
#   usage: bench/peers/udp.sh [BUILD_DIR]   (default build)
set -u
BUILD=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
TOOL=$here/$BUILD/tools/vzkit
SIZE_MB=${SIZE_MB:-512}
NS_MB=${NS_MB:-64}
RUN_TIMEOUT=${RUN_TIMEOUT:-120}
DUP_PCT=${DUP_PCT:-1}
[ -x "$TOOL" ] || { echo "skip: $TOOL not built"; exit 0; }
command -v python3 >/dev/null || { echo "skip: needs python3 (TCP reference)"; exit 0; }
command -v sha256sum >/dev/null || { echo "skip: needs sha256sum"; exit 0; }
command -v timeout >/dev/null || { echo "skip: needs timeout (coreutils)"; exit 0; }

work=$(mktemp -d)
pids=()
nsA=vzbA$$; nsB=vzbB$$; vethA=vzbva$$; vethB=vzbvb$$; ns_made=0
stop_servers() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    pids=()
}
cleanup() {
    stop_servers
    if [ "$ns_made" = 1 ]; then
        ip netns del "$nsA" 2>/dev/null
        ip netns del "$nsB" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- peers -------------------------------------------------------------------------------
have_udt=0
if [ -f /usr/include/udt/udt.h ] || [ -f /usr/include/udt.h ]; then
    inc=/usr/include; [ -f /usr/include/udt/udt.h ] && inc=/usr/include/udt
    cat > "$work/udtpeer.cpp" <<'CPP'
// Minimal UDT file peer: `udtpeer serve PORT FILE` sends FILE to each client; `udtpeer get
// HOST PORT OUT` receives it. Exit 0 only when the whole file arrived.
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
        f.close();
        if (!f) return 1;
        char b = 1; UDT::send(s, &b, 1, 0);
        UDT::close(s);
        return 0;
    }
    return 2;
}
CPP
    g++ -O2 -I"$inc" "$work/udtpeer.cpp" -o "$work/udtpeer" -ludt -lpthread 2>"$work/udt-build.log" &&
        have_udt=1
fi
[ "$have_udt" = 1 ] || echo "skip: UDT column (needs the Debian package libudt-dev)"

cat > "$work/tcppeer.py" <<'PY'
# TCP reference: `serve HOST PORT FILE` sends FILE with sendfile to each client; `get HOST PORT
# OUT` stores what arrives until the sender closes. bbr where the kernel offers it.
import os, socket, sys
def cc(s):
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"bbr")
    except (AttributeError, OSError):
        pass
if sys.argv[1] == "serve":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[2], int(sys.argv[3]))); s.listen(4)
    print("ready", flush=True)
    while True:
        c, _ = s.accept(); cc(c)
        with open(sys.argv[4], "rb") as f:
            size = os.fstat(f.fileno()).st_size; off = 0
            while off < size:
                n = os.sendfile(c.fileno(), f.fileno(), off, size - off)
                if n <= 0: break
                off += n
        c.close()
else:
    c = socket.socket(); cc(c); c.connect((sys.argv[2], int(sys.argv[3])))
    buf = bytearray(1 << 20); v = memoryview(buf)
    with open(sys.argv[4], "wb") as f:
        while True:
            n = c.recv_into(buf)
            if n == 0: break
            f.write(v[:n])
PY
tcp_cc=$(python3 -c 'import socket
s = socket.socket()
try:
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"bbr"); print("bbr")
except Exception:
    print(open("/proc/sys/net/ipv4/tcp_congestion_control").read().strip())' 2>/dev/null)

# ---- helpers -----------------------------------------------------------------------------
free_port() { python3 -c 'import socket,sys;s=socket.socket(socket.AF_INET,getattr(socket,sys.argv[1]));s.bind(("127.0.0.1",0));print(s.getsockname()[1])' "$1"; }

# Starts a server in the background (bounded by timeout, PID kept) and waits for its ready
# line ($1) in its log ($2). Returns 1 when it did not come up.
start_server() {
    local ready=$1 log=$2; shift 2
    timeout $((RUN_TIMEOUT * 4 + 60)) "$@" >"$log" 2>&1 &
    pids+=($!)
    local pid=$! i
    for i in $(seq 100); do
        grep -q "$ready" "$log" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# Runs one bounded transfer into $work/out and prints its MB/s, or "failed (why)".
# $1 bytes, $2 expected sha256, the rest the command.
measure() {
    local bytes=$1 sum=$2 s e rc got
    shift 2
    rm -f "$work/out"
    s=$(date +%s.%N)
    timeout "$RUN_TIMEOUT" "$@" >"$work/run.log" 2>&1
    rc=$?
    e=$(date +%s.%N)
    if [ "$rc" = 124 ]; then echo "failed (timeout after ${RUN_TIMEOUT} s)"; return; fi
    if [ "$rc" != 0 ]; then echo "failed (exit $rc)"; return; fi
    [ -f "$work/out" ] || { echo "failed (no copy)"; return; }
    got=$(sha256sum "$work/out" | cut -d' ' -f1)
    [ "$got" = "$sum" ] || { echo "failed (sha256 differs)"; return; }
    echo "scale=1; $bytes / ($e - $s) / 1000000" | bc -l
}
is_num() { [[ "$1" =~ ^[0-9]*\.?[0-9]+$ ]]; }
fig() { is_num "$1" && echo "$1 MB/s" || echo "$1"; }
ratio() { is_num "$1" && is_num "$2" && [ "$2" != 0 ] && echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./' || echo "n/a"; }

# One condition: the three transfers of file $1 from a server at $2; server side run with
# prefix $3, client side with $4 (both may be empty); $5 names the work.
compare() {
    local file=$1 host=$2 srvpre=$3 clipre=$4 label=$5
    local bytes sum up tp vp v t u
    bytes=$(stat -c %s "$file")
    sum=$(sha256sum "$file" | cut -d' ' -f1)
    v="failed (server did not start)"; t=$v; u=$v
    up=$(free_port SOCK_DGRAM)
    if start_server "listening on" "$work/us.log" $srvpre "$TOOL" udp-serve --bind "$host" \
        --port "$up" --serve-dir "$(dirname "$file")"; then
        v=$(measure "$bytes" "$sum" $clipre "$TOOL" udp-get "$host:$up" "$(basename "$file")" \
            -o "$work/out" --quiet)
    fi
    tp=$(free_port SOCK_STREAM)
    if start_server ready "$work/ts.log" $srvpre python3 "$work/tcppeer.py" serve "$host" "$tp" \
        "$file"; then
        t=$(measure "$bytes" "$sum" $clipre python3 "$work/tcppeer.py" get "$host" "$tp" "$work/out")
    fi
    if [ "$have_udt" = 1 ]; then
        vp=$(free_port SOCK_DGRAM)
        if start_server ready "$work/vs.log" $srvpre "$work/udtpeer" serve "$vp" "$file"; then
            u=$(measure "$bytes" "$sum" $clipre "$work/udtpeer" get "$host" "$vp" "$work/out")
        fi
    fi
    stop_servers
    rm -f "$work/out"
    echo "$label: vzkit $(fig "$v"), tcp ($tcp_cc) $(fig "$t")$([ "$have_udt" = 1 ] && echo ", udt $(fig "$u")")"
    [ "$have_udt" = 1 ] && echo "BENCH $label vs UDT|$(fig "$v")|$(fig "$u")|$(ratio "$v" "$u")"
    echo "BENCH $label vs TCP $tcp_cc|$(fig "$v")|$(fig "$t")|$(ratio "$v" "$t")"
}

echo "udp.sh: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/files"
head -c $((SIZE_MB << 20)) /dev/urandom > "$work/files/big.bin"
compare "$work/files/big.bin" 127.0.0.1 "" "" "loopback ${SIZE_MB} MiB"
rm -f "$work/files/big.bin"

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
    echo "skip: namespace runs need root, ip and nft (packages iproute2, nftables)"
    echo "udp.sh: done $(date -u '+%H:%M:%S UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
    exit 0
fi
ipA=10.214.$(($$ % 200 + 20)).1; ipB=10.214.$(($$ % 200 + 20)).2
ns_made=1
ip netns add "$nsA" && ip netns add "$nsB" &&
    ip link add "$vethA" type veth peer name "$vethB" &&
    ip link set "$vethA" netns "$nsA" && ip link set "$vethB" netns "$nsB" &&
    ip -n "$nsA" addr add "$ipA/24" dev "$vethA" && ip -n "$nsB" addr add "$ipB/24" dev "$vethB" &&
    ip -n "$nsA" link set "$vethA" up && ip -n "$nsB" link set "$vethB" up &&
    ip -n "$nsA" link set lo up && ip -n "$nsB" link set lo up ||
    { echo "skip: cannot create the namespace pair"; exit 0; }
head -c $((NS_MB << 20)) /dev/urandom > "$work/files/ns.bin"
for loss in 0 1 5 10; do
    rules_ok=1
    for side in "$nsA:$ipB" "$nsB:$ipA"; do
        ns=${side%%:*}; peer=${side#*:}
        ip netns exec "$ns" nft delete table inet vzb 2>/dev/null
        ip netns exec "$ns" nft delete table ip vzbdup 2>/dev/null
        [ "$loss" = 0 ] && continue
        ip netns exec "$ns" nft "table inet vzb { chain in { type filter hook input priority 0; policy accept; meta l4proto { udp, tcp } numgen random mod 100 < $loss drop; }; }" ||
            rules_ok=0
        if [ "$DUP_PCT" != 0 ]; then
            ip netns exec "$ns" nft "table ip vzbdup { chain out { type filter hook output priority 0; policy accept; ip daddr $peer meta l4proto { udp, tcp } numgen random mod 100 < $DUP_PCT dup to $peer; }; }" ||
                rules_ok=0
        fi
    done
    label="veth ${NS_MB} MiB ${loss}% loss"
    [ "$loss" != 0 ] && [ "$DUP_PCT" != 0 ] && label="$label ${DUP_PCT}% dup"
    if [ "$rules_ok" != 1 ]; then
        echo "skip: $label (nftables rules refused)"
        continue
    fi
    compare "$work/files/ns.bin" "$ipB" "ip netns exec $nsB" "ip netns exec $nsA" "$label"
done
echo "udp.sh: done $(date -u '+%H:%M:%S UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
