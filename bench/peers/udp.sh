#!/usr/bin/env bash
# The UDP file transfer against UDT (libudt-dev) and plain TCP, side by side in one run:
#   1. SIZE_MB (default 512) MiB over loopback: `vzkit udp-get` from `vzkit udp-serve`, a UDT
#      sendfile/recvfile pair (bench/peers/lib/udtpeer.cpp, built here against libudt), a TCP
#      sendfile/recv pair (bench/peers/lib/tcppeer.py; congestion control bbr where the kernel
#      has it, else the system default);
#   2. NS_MB (default 64) MiB between two network namespaces that this script makes, joined by
#      a veth pair, with nftables dropping 0 / 1 / 5 / 10 % of the packets arriving on each
#      side (numgen random) and, with any loss, duplicating DUP_PCT (default 1) % of the
#      packets each side sends (a second rule). Root only; skipped otherwise.
# Knobs: LOSSES (default "0 1 5 10") the namespace rows to run; SIZE_MB=0 skips the loopback
# row; REF_TOOL, the vzkit binary of another build, adds a column with its figure right after
# vzkit's in every row (a before/after in one interleaved run). The loopback row also gives a
# TCP copy that syncs the file to the disk at its end, as vzkit's receiver does (TCP+fsync).
# UDT=0 leaves the UDT column out (it times out at 5 % loss and more).
# The CPU each side spends per GiB, against a TCP copy's, is taken by bench/peers/udp_cpu.sh
# (scripts/bench.sh runs it beside this one).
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
LOSSES=${LOSSES:-0 1 5 10}
REF_TOOL=${REF_TOOL:-}
[ -x "$TOOL" ] || { echo "skip: $TOOL not built"; exit 0; }
[ -z "$REF_TOOL" ] || [ -x "$REF_TOOL" ] || { echo "skip: REF_TOOL $REF_TOOL not executable"; exit 0; }
command -v python3 >/dev/null || { echo "skip: needs python3 (TCP reference)"; exit 0; }
command -v sha256sum >/dev/null || { echo "skip: needs sha256sum"; exit 0; }
command -v timeout >/dev/null || { echo "skip: needs timeout (coreutils)"; exit 0; }

work=$(mktemp -d)
WORK=$work
. "$here/bench/peers/lib/transfer.sh"
veth_run_setup vzb

# ---- peers -------------------------------------------------------------------------------
have_udt=0
if [ "${UDT:-1}" != 0 ]; then
    build_udt_peer
    [ "$have_udt" = 1 ] || echo "skip: UDT column (needs the Debian package libudt-dev)"
else
    echo "skip: UDT column (UDT=0)"
fi
tcp_cc=$(tcp_cc_default)

# ---- helpers -----------------------------------------------------------------------------
free_port() { python3 -c 'import socket,sys;s=socket.socket(socket.AF_INET,getattr(socket,sys.argv[1]));s.bind(("127.0.0.1",0));print(s.getsockname()[1])' "$1"; }

# One vzkit transfer of file $2 from a server at $3 with binary $1 (prefixes $4, $5); sets
# `measured`.
vzkit_get() {
    local tool=$1 file=$2 host=$3 srvpre=$4 clipre=$5 up
    measured="failed (server did not start)"
    up=$(free_port SOCK_DGRAM)
    if start_server "listening on" "$work/us.log" $srvpre "$tool" udp-serve --bind "$host" \
        --port "$up" --serve-dir "$(dirname "$file")"; then
        measure "$bytes" "$sum" "$work/out" $clipre "$tool" udp-get "$host:$up" \
            "$(basename "$file")" -o "$work/out" --quiet
    fi
    stop_servers
}

# One TCP copy of file $1 from a server at $2 (prefixes $3, $4; $5 "fsync" or empty); sets
# `measured`.
tcp_get() {
    local file=$1 host=$2 srvpre=$3 clipre=$4 sync=$5 tp
    measured="failed (server did not start)"
    tp=$(free_port SOCK_STREAM)
    if start_server ready "$work/ts.log" $srvpre python3 "$tcp_peer" serve "$host" "$tp" "$file"
    then
        measure "$bytes" "$sum" "$work/out" $clipre python3 "$tcp_peer" get "$host" "$tp" \
            "$work/out" $sync
    fi
    stop_servers
}

# One condition: the transfers of file $1 from a server at $2; server side run with prefix
# $3, client side with $4 (both may be empty); $5 names the work; $6 = 1 adds the TCP copy
# that syncs its file.
compare() {
    local file=$1 host=$2 srvpre=$3 clipre=$4 label=$5 withsync=${6:-0}
    local bytes sum vp v r t ts u
    bytes=$(stat -c %s "$file")
    sum=$(sha256sum "$file" | cut -d' ' -f1)
    u="failed (server did not start)"
    vzkit_get "$TOOL" "$file" "$host" "$srvpre" "$clipre"
    v=$measured
    if [ -n "$REF_TOOL" ]; then
        vzkit_get "$REF_TOOL" "$file" "$host" "$srvpre" "$clipre"
        r=$measured
    fi
    tcp_get "$file" "$host" "$srvpre" "$clipre" ""
    t=$measured
    if [ "$withsync" = 1 ]; then
        tcp_get "$file" "$host" "$srvpre" "$clipre" fsync
        ts=$measured
    fi
    if [ "$have_udt" = 1 ]; then
        vp=$(free_port SOCK_DGRAM)
        if start_server ready "$work/vs.log" $srvpre "$work/udtpeer" serve "$vp" "$file"; then
            measure "$bytes" "$sum" "$work/out" $clipre "$work/udtpeer" get "$host" "$vp" \
                "$work/out"
            u=$measured
        fi
    fi
    stop_servers
    rm -f "$work/out"
    echo "$label: vzkit $(fig "$v")$([ -n "$REF_TOOL" ] && echo ", ref $(fig "$r")"), tcp ($tcp_cc) $(fig "$t")$([ "$withsync" = 1 ] && echo ", tcp+fsync $(fig "$ts")")$([ "$have_udt" = 1 ] && echo ", udt $(fig "$u")")"
    [ "$have_udt" = 1 ] && echo "BENCH $label vs UDT|$(fig "$v")|$(fig "$u")|$(ratio "$v" "$u")"
    echo "BENCH $label vs TCP $tcp_cc|$(fig "$v")|$(fig "$t")|$(ratio "$v" "$t")"
    [ "$withsync" = 1 ] &&
        echo "BENCH $label vs TCP $tcp_cc+fsync|$(fig "$v")|$(fig "$ts")|$(ratio "$v" "$ts")"
    [ -n "$REF_TOOL" ] && echo "BENCH $label vs ref build|$(fig "$v")|$(fig "$r")|$(ratio "$v" "$r")"
    return 0
}

echo "udp.sh: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/files"
if [ "$SIZE_MB" != 0 ]; then
    head -c $((SIZE_MB << 20)) /dev/urandom > "$work/files/big.bin"
    compare "$work/files/big.bin" 127.0.0.1 "" "" "loopback ${SIZE_MB} MiB" 1
    rm -f "$work/files/big.bin"
fi

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
    echo "skip: namespace runs need root, ip and nft (packages iproute2, nftables)"
    echo "udp.sh: done $(date -u '+%H:%M:%S UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
    exit 0
fi
ipA=10.214.$(($$ % 200 + 20)).1; ipB=10.214.$(($$ % 200 + 20)).2
ns_made=1
veth_pair "$nsA" "$nsB" "$vethA" "$vethB" "$ipA" "$ipB" ||
    { echo "skip: cannot create the namespace pair"; exit 0; }
head -c $((NS_MB << 20)) /dev/urandom > "$work/files/ns.bin"
for loss in $LOSSES; do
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
