# Shared by the UDP transfer benchmarks, bench/peers/udp.sh, udp_cpu.sh and udp_wan.sh
# (sourced, not run).
# WORK must name the script's temporary folder and RUN_TIMEOUT the seconds one transfer may
# take; server PIDs are kept in the array `pids` (the script's exit trap calls stop_servers).
#   tcp_peer                     path of the TCP reference peer (tcppeer.py beside this file)
#   tcp_cc_default               prints bbr where the kernel offers it, else the system default
#   build_udt_peer               builds $WORK/udtpeer against libudt-dev; sets have_udt=1/0
#   start_server READY LOG CMD…  starts CMD in the background (bounded, PID kept) and waits for
#                                READY in LOG; returns 1 when it did not come up
#   run_bounded NAME LOG CMD…    runs CMD under `timeout RUN_TIMEOUT` in the background and
#                                waits for it, its PID in $WORK/NAME.run meanwhile (so that an
#                                exit trap can end it at once); returns CMD's status
#   stop_servers                 ends the servers started so far and any bounded run still
#                                going, by PID
#   measure BYTES SUM OUT CMD…   runs one bounded transfer that leaves its copy in OUT; sets
#                                `measured` to its MB/s (10^6 bytes/s) or "failed (why)" (it
#                                runs in the calling shell, not in $(...), so that a signal
#                                reaches the exit trap at once); the seconds go to
#                                $WORK/measure.secs, CMD's output to $WORK/run.log. A function
#                                named in MEASURE_SETTLE runs between the end of CMD and the
#                                hash (e.g. to wait until the receiving server has closed OUT)
#   is_num, fig, ratio           figure helpers for BENCH lines
#   cpu_of PID                   CPU seconds (user + system) the process has used so far
#   server_child                 the program that `timeout` runs for the server started last
#   veth_pair NSA NSB VA VB IA IB  makes namespaces NSA and NSB joined by veth VA (address
#                                IA/24, in NSA) and VB (IB/24, in NSB), all links up; fails
#                                when any step does
#   delete_namespaces NS…        deletes the namespaces (and with them their veth ends)
#   veth_run_setup PREFIX        names this run's namespaces and veth ends (nsA nsB vethA vethB:
#                                PREFIX, a letter, the script's PID; ns_made=0 until the
#                                script sets 1 before making them) and sets the exit trap:
#                                servers ended, namespaces made deleted, WORK removed
transfer_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tcp_peer=$transfer_lib/tcppeer.py
pids=()

tcp_cc_default() {
    python3 -c 'import socket
s = socket.socket()
try:
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"bbr"); print("bbr")
except Exception:
    print(open("/proc/sys/net/ipv4/tcp_congestion_control").read().strip())' 2>/dev/null
}

build_udt_peer() {
    have_udt=0
    local inc=/usr/include
    [ -f /usr/include/udt/udt.h ] && inc=/usr/include/udt
    [ -f "$inc/udt.h" ] || return 0
    g++ -O2 -I"$inc" "$transfer_lib/udtpeer.cpp" -o "$WORK/udtpeer" -ludt -lpthread \
        2>"$WORK/udt-build.log" && have_udt=1
}

start_server() {
    local ready=$1 log=$2 pid i
    shift 2
    timeout $((RUN_TIMEOUT * 4 + 60)) "$@" >"$log" 2>&1 &
    pid=$!
    pids+=("$pid")
    for i in $(seq 100); do
        grep -q "$ready" "$log" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

run_bounded() {
    local pidfile=$WORK/$1.run log=$2 pid rc
    shift 2
    timeout "$RUN_TIMEOUT" "$@" >"$log" 2>&1 &
    pid=$!
    echo "$pid" >"$pidfile"
    wait "$pid"
    rc=$?
    rm -f "$pidfile"
    return "$rc"
}

stop_servers() {
    local p f
    for f in "$WORK"/*.run; do
        [ -f "$f" ] && read -r p <"$f" && kill "$p" 2>/dev/null
        rm -f "$f"
    done
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    pids=()
}

measure() {
    local bytes=$1 sum=$2 out=$3 s e rc got
    shift 3
    rm -f "$out" "$WORK/measure.secs"
    s=$(date +%s.%N)
    run_bounded client "$WORK/run.log" "$@"
    rc=$?
    e=$(date +%s.%N)
    if [ "$rc" = 124 ]; then measured="failed (timeout after ${RUN_TIMEOUT} s)"; return; fi
    if [ "$rc" != 0 ]; then measured="failed (exit $rc)"; return; fi
    [ -n "${MEASURE_SETTLE:-}" ] && "$MEASURE_SETTLE"
    [ -f "$out" ] || { measured="failed (no copy)"; return; }
    got=$(sha256sum "$out" | cut -d' ' -f1)
    [ "$got" = "$sum" ] || { measured="failed (sha256 differs)"; return; }
    echo "$e - $s" | bc -l >"$WORK/measure.secs"
    measured=$(echo "scale=1; $bytes / ($e - $s) / 1000000" | bc -l | sed 's/^\./0./')
}

is_num() { [[ "$1" =~ ^[0-9]*\.?[0-9]+$ ]]; }
fig() { is_num "$1" && echo "$1 ${2:-MB/s}" || echo "$1"; }
ratio() {
    is_num "$1" && is_num "$2" && [ "$(echo "$2 > 0" | bc -l)" = 1 ] &&
        echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./' || echo "n/a"
}

cpu_of() {
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / hz }' \
        "/proc/$1/stat" 2>/dev/null || echo 0
}
# timeout -> [ip netns exec ->] the program, which keeps the exec'ing process's PID.
server_child() {
    local t=${pids[-1]} c i
    for i in $(seq 40); do
        c=$(cat "/proc/$t/task/$t/children" 2>/dev/null | awk '{print $1}')
        [ -n "$c" ] && { echo "$c"; return; }
        sleep 0.05
    done
}

veth_pair() {
    local nsA=$1 nsB=$2 vethA=$3 vethB=$4 ipA=$5 ipB=$6
    ip netns add "$nsA" && ip netns add "$nsB" &&
        ip link add "$vethA" type veth peer name "$vethB" &&
        ip link set "$vethA" netns "$nsA" && ip link set "$vethB" netns "$nsB" &&
        ip -n "$nsA" addr add "$ipA/24" dev "$vethA" && ip -n "$nsB" addr add "$ipB/24" dev "$vethB" &&
        ip -n "$nsA" link set "$vethA" up && ip -n "$nsB" link set "$vethB" up &&
        ip -n "$nsA" link set lo up && ip -n "$nsB" link set lo up
}

delete_namespaces() {
    local ns
    for ns in "$@"; do ip netns del "$ns" 2>/dev/null; done
}

veth_run_setup() {
    nsA=${1}A$$; nsB=${1}B$$; vethA=${1}va$$; vethB=${1}vb$$; ns_made=0
    trap veth_run_cleanup EXIT
    trap 'exit 130' INT TERM
}
veth_run_cleanup() {
    stop_servers
    [ "$ns_made" = 1 ] && delete_namespaces "$nsA" "$nsB"
    rm -rf "$WORK"
}
