#!/usr/bin/env bash
# CPU per GiB of the UDP file transfer's sender and receiver against a TCP copy's over the same
# path in the same run (scripts/bench.sh runs it beside bench/peers/udp.sh).
#
# Paths: loopback (CPU_MB MiB, default 512) and, as root, a veth pair between two network
# namespaces made here without loss (CPU_NS_MB MiB, default 64). The sender is the server
# each time: `vzkit udp-serve --serve-dir` read by `vzkit udp-get`, and the TCP peer's
# sendfile server (bench/peers/lib/tcppeer.py, bbr where the kernel has it) read by its client.
# With OLD_BUILD set (a second build folder, e.g. of the previous commit) its vzkit runs in
# every round too, so that old and new are compared in the same run. ROUNDS (default 3) rounds
# run interleaved (vzkit, old vzkit, TCP, vzkit, ...) and the median of each figure counts;
# every copy's SHA-256 is checked and a failed run is reported as such, never as a figure.
#
# How each figure is taken (CPU seconds = user + system):
#   vzkit sender    utime + stime of the udp-serve process from /proc/PID/stat, read just
#                   before and just after the transfer (the server is idle otherwise);
#   vzkit receiver  /usr/bin/time of the udp-get process (its start-up included, ~1 ms);
#   TCP sender      the peer's getrusage(RUSAGE_SELF) difference around the connection;
#   TCP receiver    the same from connect to close, without the interpreter's start-up;
#                   it syncs its copy to the disk at the end, as vzkit's receiver does.
# The kernel here counts CPU time by tick and has no separate IRQ time accounting: softirq
# work (on loopback and veth a datagram or segment is delivered to the receiving socket
# inside the sender's send call, an acknowledgement inside the receiver's) is charged to the
# process that runs it, as system time. Softirq work the kernel defers to its ksoftirqd
# threads is charged to no process of the run: their CPU during each run is shown beside
# ("ksoftirqd"). Where the machine has hardware counters (`perf stat -e instructions`), the
# senders' instructions per GiB are printed as well (perf stat attached to the server).
#
# Output: a readable line per path and peer, and BENCH lines for scripts/bench.sh
#   BENCH UDP CPU <path> <side> per GiB (lower is better) vs <peer>|<cpu-s>|<cpu-s>|<ratio>
# Loopback and the script's own namespaces only; it ends only the processes it started, by
# PID, and deletes its namespaces on exit.
# A run with the defaults takes 1-2 minutes (3 x 3 transfers of 512 MiB and of 64 MiB).
# time limit: 900 s
#   usage: bench/peers/udp_cpu.sh [BUILD_DIR]   (default build)
set -u
BUILD=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
TOOL=$here/$BUILD/tools/vzkit
OLD_BUILD=${OLD_BUILD:-}
OLD_TOOL=
[ -n "$OLD_BUILD" ] && OLD_TOOL=$(cd "$OLD_BUILD" 2>/dev/null && pwd)/tools/vzkit
CPU_MB=${CPU_MB:-512}
CPU_NS_MB=${CPU_NS_MB:-64}
ROUNDS=${ROUNDS:-3}
RUN_TIMEOUT=${RUN_TIMEOUT:-120}
[ -x "$TOOL" ] || { echo "skip: $TOOL not built"; exit 0; }
[ -z "$OLD_TOOL" ] || [ -x "$OLD_TOOL" ] || { echo "skip: $OLD_TOOL not built"; exit 0; }
for c in python3 sha256sum timeout bc /usr/bin/time; do
    command -v "$c" >/dev/null || { echo "skip: needs $c"; exit 0; }
done

work=$(mktemp -d)
WORK=$work
. "$here/bench/peers/lib/transfer.sh"
veth_run_setup vzc
tcp_cc=$(tcp_cc_default)
have_instr=0
perf stat -x, -e instructions true 2>&1 | grep -q '^[0-9]' && have_instr=1

# ---- figures -----------------------------------------------------------------------------
ksoftirqd_cpu() {
    local p t=0
    for p in $(pgrep -x 'ksoftirqd/[0-9]+'); do
        t=$(echo "$t + $(cpu_of "$p")" | bc -l)
    done
    echo "$t"
}
wait_line() {
    local i
    for i in $(seq 200); do
        grep -q "$1" "$2" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
per_gib() { echo "scale=3; $1 * 1024 / $2" | bc -l | sed 's/^\./0./; s/^-\./-0./'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "n/a"}'; }
perf_start() {
    perf_pid=
    [ "$have_instr" = 1 ] || return 0
    perf stat -x, -e instructions -p "$1" -o "$work/perf.out" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.2
}
perf_stop() {
    r_ins=
    [ -n "$perf_pid" ] || return 0
    kill -INT "$perf_pid" 2>/dev/null
    wait "$perf_pid" 2>/dev/null
    r_ins=$(awk -F, '/instructions/ {print $1}' "$work/perf.out" 2>/dev/null)
}

# One transfer of $1 from a sender server at $2 (server side run with prefix $3, client side
# with $4, both may be empty); $5 is vzkit, old or tcp. Sets r_fig (MB/s or why it failed),
# r_snd, r_rcv (CPU seconds), r_soft (ksoftirqd CPU seconds), r_ins (sender instructions).
run_one() {
    local file=$1 host=$2 srvpre=$3 clipre=$4 who=$5 bytes sum port spid c0 c1 k0 k1 tool
    bytes=$(stat -c %s "$file")
    sum=$(sha256sum "$file" | cut -d' ' -f1)
    r_fig="failed (server did not start)" r_snd= r_rcv= r_soft= r_ins=
    port=$(python3 -c 'import socket,sys;s=socket.socket(socket.AF_INET,getattr(socket,sys.argv[1]));s.bind(("127.0.0.1",0));print(s.getsockname()[1])' \
        "$([ "$who" = tcp ] && echo SOCK_STREAM || echo SOCK_DGRAM)")
    if [ "$who" = tcp ]; then
        start_server ready "$work/srv.log" $srvpre python3 "$tcp_peer" serve "$host" "$port" \
            "$file" || { stop_servers; return; }
        spid=$(server_child)
        perf_start "$spid"
        k0=$(ksoftirqd_cpu)
        measure "$bytes" "$sum" "$work/out" $clipre python3 "$tcp_peer" get "$host" "$port" \
            "$work/out" fsync
        k1=$(ksoftirqd_cpu)
        perf_stop
        r_fig=$measured
        if is_num "$r_fig" && wait_line '^cpu' "$work/srv.log"; then
            r_snd=$(grep '^cpu' "$work/srv.log" | tail -n 1 | awk '{print $2 + $3}')
            r_rcv=$(grep '^cpu' "$work/run.log" | tail -n 1 | awk '{print $2 + $3}')
        fi
    else
        tool=$TOOL
        [ "$who" = old ] && tool=$OLD_TOOL
        start_server "listening on" "$work/srv.log" $srvpre "$tool" udp-serve --bind "$host" \
            --port "$port" --serve-dir "$(dirname "$file")" || { stop_servers; return; }
        spid=$(server_child)
        perf_start "$spid"
        k0=$(ksoftirqd_cpu)
        c0=$(cpu_of "$spid")
        measure "$bytes" "$sum" "$work/out" /usr/bin/time -o "$work/cli.cpu" -f '%U %S' \
            $clipre "$tool" udp-get "$host:$port" "$(basename "$file")" -o "$work/out" --quiet
        c1=$(cpu_of "$spid")
        k1=$(ksoftirqd_cpu)
        perf_stop
        r_fig=$measured
        if is_num "$r_fig"; then
            r_snd=$(echo "$c1 - $c0" | bc -l)
            r_rcv=$(awk '{print $1 + $2}' "$work/cli.cpu" | tail -n 1)
        fi
    fi
    stop_servers
    rm -f "$work/out"
    if is_num "$r_fig"; then
        r_snd=$(per_gib "$r_snd" "$((bytes >> 20))")
        r_rcv=$(per_gib "$r_rcv" "$((bytes >> 20))")
        r_soft=$(per_gib "$(echo "$k1 - $k0" | bc -l)" "$((bytes >> 20))")
        [ -n "$r_ins" ] && r_ins=$(echo "$r_ins * 1024 / $((bytes >> 20))" | bc)
    fi
}

# All rounds of one path: $1 file, $2 host, $3/$4 prefixes, $5 label.
cpu_path() {
    local file=$1 host=$2 srvpre=$3 clipre=$4 label=$5 who round
    local -A fig snd rcv soft ins fails
    local whos="vzkit"
    [ -n "$OLD_TOOL" ] && whos="$whos old"
    whos="$whos tcp"
    for round in $(seq "$ROUNDS"); do
        for who in $whos; do
            run_one "$file" "$host" "$srvpre" "$clipre" "$who"
            if is_num "$r_fig"; then
                fig[$who]+=" $r_fig"; snd[$who]+=" $r_snd"; rcv[$who]+=" $r_rcv"
                soft[$who]+=" $r_soft"; ins[$who]+=" $r_ins"
            else
                fails[$who]="$r_fig"
            fi
        done
    done
    local name m_snd m_rcv t_snd t_rcv
    for who in $whos; do
        case $who in vzkit) name="vzkit" ;; old) name="vzkit (old build)" ;; *) name="tcp ($tcp_cc)" ;; esac
        if [ -n "${fails[$who]:-}" ]; then
            echo "$label: $name ${fails[$who]}"
            continue
        fi
        echo "$label: $name $(echo "${fig[$who]}" | median) MB/s, CPU per GiB: sender" \
            "$(echo "${snd[$who]}" | median) s, receiver $(echo "${rcv[$who]}" | median) s," \
            "ksoftirqd $(echo "${soft[$who]}" | median) s$([ "$have_instr" = 1 ] &&
                echo ", sender instructions per GiB $(echo "${ins[$who]}" | median)")" \
            "(median of $ROUNDS; per round sender:${snd[$who]}; receiver:${rcv[$who]})"
    done
    [ -z "${fails[vzkit]:-}" ] && [ -z "${fails[tcp]:-}" ] || return 0
    m_snd=$(echo "${snd[vzkit]}" | median); m_rcv=$(echo "${rcv[vzkit]}" | median)
    t_snd=$(echo "${snd[tcp]}" | median); t_rcv=$(echo "${rcv[tcp]}" | median)
    echo "BENCH UDP CPU $label sender per GiB (lower is better) vs TCP $tcp_cc|$m_snd cpu-s|$t_snd cpu-s|$(ratio "$m_snd" "$t_snd")"
    echo "BENCH UDP CPU $label receiver per GiB (lower is better) vs TCP $tcp_cc|$m_rcv cpu-s|$t_rcv cpu-s|$(ratio "$m_rcv" "$t_rcv")"
    if [ -n "$OLD_TOOL" ] && [ -z "${fails[old]:-}" ]; then
        echo "BENCH UDP CPU $label sender per GiB (lower is better) vs old build|$m_snd cpu-s|$(echo "${snd[old]}" | median) cpu-s|$(ratio "$m_snd" "$(echo "${snd[old]}" | median)")"
        echo "BENCH UDP CPU $label receiver per GiB (lower is better) vs old build|$m_rcv cpu-s|$(echo "${rcv[old]}" | median) cpu-s|$(ratio "$m_rcv" "$(echo "${rcv[old]}" | median)")"
    fi
}

echo "udp_cpu.sh: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$have_instr" = 1 ] || echo "note: no hardware counters here (perf stat -e instructions unsupported): CPU seconds only"
mkdir -p "$work/files"
head -c $((CPU_MB << 20)) /dev/urandom >"$work/files/big.bin"
cpu_path "$work/files/big.bin" 127.0.0.1 "" "" "loopback ${CPU_MB} MiB"
rm -f "$work/files/big.bin"

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
    echo "skip: the veth path needs root and ip (iproute2)"
else
    ipA=10.215.$(($$ % 200 + 20)).1; ipB=10.215.$(($$ % 200 + 20)).2
    ns_made=1
    if veth_pair "$nsA" "$nsB" "$vethA" "$vethB" "$ipA" "$ipB"; then
        head -c $((CPU_NS_MB << 20)) /dev/urandom >"$work/files/ns.bin"
        # The sender (server) in B, the receiver in A.
        cpu_path "$work/files/ns.bin" "$ipB" "ip netns exec $nsB" "ip netns exec $nsA" \
            "veth ${CPU_NS_MB} MiB"
    else
        echo "skip: cannot create the namespace pair"
    fi
fi
echo "udp_cpu.sh: done $(date -u '+%H:%M:%S UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
