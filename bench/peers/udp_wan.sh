#!/usr/bin/env bash
# The UDP file transfer on an emulated long path, against TCP bbr, TCP cubic and UDT over the
# same path in the same run.
#
# The path: two network namespaces made here (sender A, receiver B, names carry this script's
# PID). A's veth ends in B on a bridge with tap L; a vde hub (`vde_switch --hub`) plugs into L,
# and `wirefilter` joins the hub to tap R, on a second bridge that carries B's address. Every
# frame between A and B so crosses wirefilter, which adds half the round-trip time in each
# direction and caps both directions at RATE_BYTES per second of frames (a bottleneck queue of
# QUEUE_BYTES; frames beyond it are dropped). nftables in B drops LOSS % of the packets that
# arrive from A (the data direction, numgen random). This kernel has no netem; wirefilter is
# the delay and the bottleneck.
#
# For each RTT x loss cell: `vzkit udp-send` (A) to `vzkit udp-serve --dir` (B); a TCP sendfile
# sender in A with bbr, then with cubic, read by a client in B (bench/peers/lib/tcppeer.py);
# UDT (bench/peers/lib/udtpeer.cpp, built here against libudt-dev) the same way. Every run is
# bounded by RUN_TIMEOUT and its copy's SHA-256 compared with the source: a time-out or a
# failure is reported as such, never timed. CPU seconds of sender and receiver are taken for
# vzkit (udp-send under /usr/bin/time, udp-serve from /proc) and TCP (the peer's own rusage for
# the connection), scaled to 64 MiB. They are what each process pays: kernel work done in
# softirq context is charged to whichever process runs then, and here that is mostly the
# path's own wirefilter (TCP's ACK-clocked sending, for one), whose CPU for the run is shown
# beside ("path").
#
# Then a fairness run on the FAIR_RTT path without loss, once per bottleneck queue of
# FAIR_QUEUES (a deep and a shallow one: who wins depends on it): one vzkit transfer and one
# TCP cubic flow started together, and two vzkit transfers started together (FAIR_MB each);
# nftables counters in B give each flow's share of the bytes that crossed the link while both
# ran.
#
# Output: readable lines with the load average of the moment; one line per cell
#   WANCELL <rtt ms> <loss %> <protocol> <MB/s | timeout | failed> <load1>
# (scripts/bench.sh draws docs/udp-wan.svg from them); a markdown matrix; and BENCH lines
#   BENCH <work> vs <peer>|<vzkit figure>|<peer figure>|<vzkit/peer>
#
# Environment (defaults): RTTS ("20 100 200"), LOSSES ("0 1 5"), PROTOS ("vzkit bbr cubic
# udt"), SIZE_MB (64, without loss), LOSS_SIZE_MB (32, or SIZE_MB when smaller; with loss),
# ROUNDS (1; more rounds run interleaved and the median counts, any failed round fails the
# cell), RUN_TIMEOUT (60 s), RATE_BYTES (12500000 = 100 Mbit/s), QUEUE_BYTES (1500000, about a
# thousand full frames), MATRIX (1; 0 skips the cells), FAIRNESS (1; 0 skips it), FAIR_RTT
# (20), FAIR_MB (64), FAIR_QUEUES ("QUEUE_BYTES 250000", 250000 bytes being 20 ms at 100 Mbit/s).
# REF_TOOL (empty): the vzkit tool of another build (the one before a change), run as the
# protocol "vzref" when PROTOS names it, interleaved with this build's in the same cells.
# WINDOW_LOGS (empty): a folder; every vzkit sender then writes its window trace there
# (`udp-send --window-log`, one line per WINDOW_LOG_MS, default 100; 0 one per round trip),
# named after the cell or the fairness flow, e.g. cell-100ms-0pct-vzkit-r1.log,
# fair-250kB-tcp-flow1.log (with fair-250kB-tcp.samples, the two flows' byte counters).
# A quick run: RTTS=20 LOSSES="0 1" SIZE_MB=8 FAIRNESS=0 bench/peers/udp_wan.sh
#
# A full run takes 15-30 minutes (the time-outs of TCP cubic and UDT under loss make most of it).
# time limit: 3600 s
#
# Root only (namespaces, taps); skipped otherwise. Traffic stays inside the two namespaces;
# on exit (also on failure or interrupt) every process is ended by its PID and the taps,
# bridges, veth pair and namespaces are deleted.
#   usage: bench/peers/udp_wan.sh [BUILD_DIR]   (default build)
set -u
BUILD=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
case "$BUILD" in /*) TOOL=$BUILD/tools/vzkit ;; *) TOOL=$here/$BUILD/tools/vzkit ;; esac
RTTS=${RTTS:-"20 100 200"}
LOSSES=${LOSSES:-"0 1 5"}
PROTOS=${PROTOS:-"vzkit bbr cubic udt"}
SIZE_MB=${SIZE_MB:-64}
LOSS_SIZE_MB=${LOSS_SIZE_MB:-$((SIZE_MB < 32 ? SIZE_MB : 32))}
ROUNDS=${ROUNDS:-1}
RUN_TIMEOUT=${RUN_TIMEOUT:-60}
RATE_BYTES=${RATE_BYTES:-12500000}
QUEUE_BYTES=${QUEUE_BYTES:-1500000}
FAIRNESS=${FAIRNESS:-1}
MATRIX=${MATRIX:-1}
FAIR_RTT=${FAIR_RTT:-20}
FAIR_QUEUES=${FAIR_QUEUES:-"$QUEUE_BYTES 250000"}
FAIR_MB=${FAIR_MB:-64}
REF_TOOL=${REF_TOOL:-}
WINDOW_LOGS=${WINDOW_LOGS:-}
WINDOW_LOG_MS=${WINDOW_LOG_MS:-100}
if [ -n "$WINDOW_LOGS" ]; then
    mkdir -p "$WINDOW_LOGS" && WINDOW_LOGS=$(cd "$WINDOW_LOGS" && pwd) || exit 1
fi
# The udp-send arguments that write a window trace named $1 (nothing unless WINDOW_LOGS is set).
window_log_args() {
    [ -n "$WINDOW_LOGS" ] && [ -n "$1" ] && echo "--window-log $WINDOW_LOGS/$1.log --window-log-interval $WINDOW_LOG_MS"
}

need() { command -v "$1" >/dev/null || { echo "skip: needs $1 ($2)"; exit 0; }; }
[ -x "$TOOL" ] || { echo "skip: $TOOL not built"; exit 0; }
case " $PROTOS " in *" vzref "*)
    [ -x "$REF_TOOL" ] || { echo "skip: vzref needs REF_TOOL, a vzkit tool of another build"; exit 0; } ;;
esac
[ "$(id -u)" = 0 ] || { echo "skip: the emulated path needs root (namespaces, taps)"; exit 0; }
need ip "Debian package iproute2"
need nft "Debian package nftables"
need vde_switch "Debian package vde2"
need wirefilter "Debian package vde2"
need python3 "TCP reference peer"
need sha256sum coreutils
need timeout coreutils
need bc "Debian package bc"
[ -x /usr/bin/time ] || { echo "skip: needs /usr/bin/time (Debian package time)"; exit 0; }
[ -e /dev/net/tun ] || { echo "skip: needs /dev/net/tun (taps)"; exit 0; }

WORK=$(mktemp -d /tmp/vzkit_udp_wan.XXXXXX)
chmod 755 "$WORK"
. "$here/bench/peers/lib/transfer.sh"
nsA=vzwA$$; nsB=vzwB$$; vethA=vzwva$$; vethB=vzwvb$$
net=10.216.$(($$ % 200 + 20)); ipA=$net.1; ipB=$net.2
ns_made=0
hub_pid=        # vde_switch and wirefilter are daemons: their PIDs come from their pid files
wf_pid=

# Ends a daemon of ours by PID and waits (bounded) until it is gone (or only a zombie is left
# for init to reap).
gone() {
    ! kill -0 "$1" 2>/dev/null ||
        [ "$(awk '{sub(/^.*\) /, ""); print $1}' "/proc/$1/stat" 2>/dev/null)" = Z ]
}
end_daemon() {
    local pid=$1 i
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 50); do gone "$pid" && return 0; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null
}
cleanup() {
    local p
    stop_servers
    # A daemon that wrote its pid file just before the trap has no variable yet.
    [ -z "$wf_pid" ] && [ -s "$WORK/wf.pid" ] && wf_pid=$(cat "$WORK/wf.pid")
    [ -z "$hub_pid" ] && [ -s "$WORK/hub.pid" ] && hub_pid=$(cat "$WORK/hub.pid")
    for p in $wf_pid $hub_pid; do end_daemon "$p"; done
    if [ "$ns_made" = 1 ]; then
        ip -n "$nsB" tuntap del tapl mode tap 2>/dev/null
        ip -n "$nsB" tuntap del tapr mode tap 2>/dev/null
        ip -n "$nsB" link del brl 2>/dev/null
        ip -n "$nsB" link del brr 2>/dev/null
        ip -n "$nsA" link del "$vethA" 2>/dev/null
        ip netns del "$nsA" 2>/dev/null
        ip netns del "$nsB" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
inB() { ip netns exec "$nsB" "$@"; }
load_now() { cut -d' ' -f1-3 /proc/loadavg; }

# ---- the path ----------------------------------------------------------------------------
make_path() {
    ns_made=1
    ip netns add "$nsA" && ip netns add "$nsB" &&
        ip link add "$vethA" type veth peer name "$vethB" &&
        ip link set "$vethA" netns "$nsA" && ip link set "$vethB" netns "$nsB" &&
        ip -n "$nsA" addr add "$ipA/24" dev "$vethA" &&
        ip -n "$nsB" link add brl type bridge && ip -n "$nsB" link add brr type bridge &&
        ip -n "$nsB" tuntap add tapl mode tap && ip -n "$nsB" tuntap add tapr mode tap &&
        ip -n "$nsB" link set "$vethB" master brl && ip -n "$nsB" link set tapl master brl &&
        ip -n "$nsB" link set tapr master brr && ip -n "$nsB" addr add "$ipB/24" dev brr ||
        return 1
    local d
    for d in lo "$vethA"; do ip -n "$nsA" link set "$d" up || return 1; done
    for d in lo "$vethB" brl brr tapl tapr; do ip -n "$nsB" link set "$d" up || return 1; done
    inB vde_switch --daemon --hub --tap tapl --sock "$WORK/hub" --pidfile "$WORK/hub.pid" \
        </dev/null >"$WORK/hub.log" 2>&1 || return 1
    for d in $(seq 50); do [ -s "$WORK/hub.pid" ] && break; sleep 0.05; done
    [ -s "$WORK/hub.pid" ] || return 1
    hub_pid=$(cat "$WORK/hub.pid")
}

# (Re)starts wirefilter between the hub and tap R with half of RTT ms each way and a
# bottleneck queue of $2 bytes (default QUEUE_BYTES).
set_delay() {
    local rtt=$1 queue=${2:-$QUEUE_BYTES} i
    [ -n "$wf_pid" ] && end_daemon "$wf_pid"
    wf_pid=
    rm -f "$WORK/wf.pid"
    inB wirefilter --daemon --pidfile "$WORK/wf.pid" -v "$WORK/hub:tap://tapr" \
        -d $((rtt / 2)) -b "$RATE_BYTES" -c "$queue" </dev/null >"$WORK/wf.log" 2>&1 ||
        return 1
    for i in $(seq 50); do [ -s "$WORK/wf.pid" ] && break; sleep 0.05; done
    [ -s "$WORK/wf.pid" ] || return 1
    wf_pid=$(cat "$WORK/wf.pid")
}

# Random drops of LOSS % of what arrives in B from A (TCP and UDP).
set_loss() {
    inB nft delete table inet vzwloss 2>/dev/null
    [ "$1" = 0 ] && return 0
    inB nft "table inet vzwloss { chain in { type filter hook input priority 0; policy accept;
        ip saddr $ipA meta l4proto { udp, tcp } numgen random mod 100 < $1 drop; }; }"
}

# Prints the idle round trip, median of 5 TCP connects from A to B.
show_idle_rtt() {
    local r="?"
    if start_server ready "$WORK/rtt.log" ip netns exec "$nsB" python3 "$tcp_peer" listen \
        "$ipB" 5999 &&
        run_bounded rtt "$WORK/rtt.out" ip netns exec "$nsA" python3 "$tcp_peer" rtt "$ipB" 5999 5
    then
        r=$(cat "$WORK/rtt.out")
    fi
    stop_servers
    echo "path rtt $1 ms: idle round trip $r ms (TCP connect, median of 5)"
}

# Waits (bounded) until PATTERN has appeared COUNT times in LOG.
wait_lines() {
    local pattern=$1 count=$2 log=$3 i
    for i in $(seq 200); do
        [ "$(grep -c "$pattern" "$log" 2>/dev/null)" -ge "$count" ] && return 0
        sleep 0.05
    done
    return 1
}
scale64() { is_num "$1" && echo "scale=3; $1 * 64 / $2" | bc -l | sed 's/^\./0./' || echo "n/a"; }
cpu_pair() { awk '{printf "%.3f\n", $1 + $2}' "$1" 2>/dev/null | tail -n 1; }

# ---- one protocol over the path: sets r_fig (MB/s or why it failed), r_snd and r_rcv (CPU
# seconds of sender and receiver, empty where not taken) ---------------------------------
settle_vzkit() { wait_lines "^received" 1 "$WORK/us.log"; }
run_vzkit() {
    local file=$1 bytes=$2 sum=$3 spid c0 c1
    rm -rf "$WORK/in"; mkdir -p "$WORK/in"
    r_fig="failed (server did not start)" r_snd= r_rcv=
    if start_server "listening on" "$WORK/us.log" ip netns exec "$nsB" "$TOOL" udp-serve --bind "$ipB" \
        --port 9000 --dir "$WORK/in"; then
        spid=$(server_child); c0=$(cpu_of "$spid")
        MEASURE_SETTLE=settle_vzkit
        measure "$bytes" "$sum" "$WORK/in/$(basename "$file")" /usr/bin/time \
            -o "$WORK/snd.cpu" -f '%U %S' ip netns exec "$nsA" "$TOOL" udp-send "$ipB:9000" \
            "$file" --quiet $(window_log_args "$VZ_TRACE_NAME")
        MEASURE_SETTLE=
        r_fig=$measured
        c1=$(cpu_of "$spid")
        if is_num "$r_fig"; then
            r_snd=$(cpu_pair "$WORK/snd.cpu")
            r_rcv=$(echo "$c1 - $c0" | bc -l | sed 's/^\./0./')
        fi
    fi
    stop_servers
}
run_tcp() {
    local cc=$1 file=$2 bytes=$3 sum=$4
    r_fig="failed (server did not start)" r_snd= r_rcv=
    if start_server ready "$WORK/ts.log" ip netns exec "$nsA" python3 "$tcp_peer" serve "$ipA" 9001 "$file" "$cc"
    then
        measure "$bytes" "$sum" "$WORK/out" ip netns exec "$nsB" python3 "$tcp_peer" get \
            "$ipA" 9001 "$WORK/out"
        r_fig=$measured
        if is_num "$r_fig"; then
            wait_lines "^cpu" 1 "$WORK/ts.log"
            r_snd=$(grep '^cpu' "$WORK/ts.log" | tail -n 1 | awk '{print $2 + $3}')
            r_rcv=$(grep '^cpu' "$WORK/run.log" | tail -n 1 | awk '{print $2 + $3}')
        fi
    fi
    stop_servers
}
run_udt() {
    local file=$1 bytes=$2 sum=$3
    r_fig="failed (no UDT peer)" r_snd= r_rcv=
    [ "$have_udt" = 1 ] || return 0
    r_fig="failed (server did not start)"
    if start_server ready "$WORK/vs.log" ip netns exec "$nsA" "$WORK/udtpeer" serve 9002 "$file"
    then
        measure "$bytes" "$sum" "$WORK/out" ip netns exec "$nsB" "$WORK/udtpeer" get "$ipA" 9002 \
            "$WORK/out"
        r_fig=$measured
    fi
    stop_servers
}
# Also sets r_path: CPU seconds the path (hub and wirefilter) spent during the run.
run_proto() {
    local p0 p1
    p0=$(path_cpu)
    case "$1" in
        vzkit) run_vzkit "$2" "$3" "$4" ;;
        vzref) TOOL=$REF_TOOL VZ_TRACE_NAME= run_vzkit "$2" "$3" "$4" ;;  # (it may lack the trace)
        bbr | cubic) run_tcp "$1" "$2" "$3" "$4" ;;
        udt) run_udt "$2" "$3" "$4" ;;
    esac
    p1=$(path_cpu)
    r_path=$(echo "$p1 - $p0" | bc -l | sed 's/^\./0./')
}
path_cpu() {
    local p t=0
    for p in $wf_pid $hub_pid; do t=$(echo "$t + $(cpu_of "$p")" | bc -l); done
    echo "$t"
}
proto_name() {
    case "$1" in
        vzkit) echo "vzkit" ;; vzref) echo "vzkit (reference build)" ;; bbr) echo "TCP bbr" ;; cubic) echo "TCP cubic" ;; udt) echo "UDT" ;;
    esac
}

# The median of the numbers on stdin (lower middle for an even count).
median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'; }

# ---- one cell ----------------------------------------------------------------------------
declare -A cell_fig cell_snd cell_rcv cell_mb cell_load
run_cell() {
    local rtt=$1 loss=$2 mb file bytes sum p r v load
    mb=$SIZE_MB; [ "$loss" != 0 ] && mb=$LOSS_SIZE_MB
    file=$WORK/files/wan${mb}.bin
    [ -f "$file" ] || head -c $((mb << 20)) /dev/urandom >"$file"
    bytes=$(stat -c %s "$file")
    sum=$(sha256sum "$file" | cut -d' ' -f1)
    load=$(load_now)
    declare -A figs snds rcvs paths fail
    for r in $(seq "$ROUNDS"); do
        for p in $PROTOS; do
            VZ_TRACE_NAME="cell-${rtt}ms-${loss}pct-$p-r$r"
            run_proto "$p" "$file" "$bytes" "$sum"
            if is_num "$r_fig"; then
                figs[$p]+="$r_fig "
                [ -n "$r_snd" ] && snds[$p]+="$(scale64 "$r_snd" "$mb") "
                [ -n "$r_rcv" ] && rcvs[$p]+="$(scale64 "$r_rcv" "$mb") "
                paths[$p]+="$(scale64 "$r_path" "$mb") "
            elif [ -z "${fail[$p]:-}" ]; then
                fail[$p]=$r_fig
                [ "$ROUNDS" -gt 1 ] && fail[$p]="$r_fig (round $r of $ROUNDS)"
            fi
        done
    done
    local line="rtt $rtt ms, loss $loss %, $mb MiB, load $load (before):"
    for p in $PROTOS; do
        if [ -n "${fail[$p]:-}" ]; then
            cell_fig[$rtt,$loss,$p]=${fail[$p]}
        else
            cell_fig[$rtt,$loss,$p]=$(tr ' ' '\n' <<<"${figs[$p]}" | grep . | median)
        fi
        cell_snd[$rtt,$loss,$p]=$(tr ' ' '\n' <<<"${snds[$p]:-}" | grep . | median)
        cell_rcv[$rtt,$loss,$p]=$(tr ' ' '\n' <<<"${rcvs[$p]:-}" | grep . | median)
        line+=" $(proto_name "$p") $(fig "${cell_fig[$rtt,$loss,$p]}")"
        [ "$ROUNDS" -gt 1 ] && [ -n "${figs[$p]:-}" ] && line+=" (rounds: ${figs[$p]% })"
        [ -n "${cell_snd[$rtt,$loss,$p]}" ] &&
            line+=" (cpu per 64 MiB: sender ${cell_snd[$rtt,$loss,$p]} s, receiver"\
" ${cell_rcv[$rtt,$loss,$p]} s, path $(tr ' ' '\n' <<<"${paths[$p]:-}" | grep . | median) s)"
        line+=";"
        v=${cell_fig[$rtt,$loss,$p]}
        case "$v" in *timeout*) v=timeout ;; *failed*) v=failed ;; esac
        echo "WANCELL $rtt $loss $p $v ${load%% *}"
    done
    echo "$line load $(load_now) (after)"
    cell_mb[$rtt,$loss]=$mb
    cell_load[$rtt,$loss]=${load%% *}
}

# ---- fairness ----------------------------------------------------------------------------
# Runs CMD bounded, then writes "start end rc" to $WORK/NAME (a flow of the fairness run).
flow() {
    local name=$1 s e rc
    shift
    s=$(date +%s.%N)
    run_bounded "$name" "$WORK/$name.log" "$@"
    rc=$?
    e=$(date +%s.%N)
    echo "$s $e $rc" >"$WORK/$name"
}
counter_bytes() { inB nft list counter inet vzwcount "$1" 2>/dev/null | awk '/bytes/ {
    for (i = 1; i < NF; ++i) if ($i == "bytes") print $(i + 1) }'; }

# Two flows started together: $1 label, $2 "tcp" (vzkit + TCP cubic) or "vzkit" (two vzkit),
# $3 the bottleneck queue in bytes (for the labels).
fair_run() {
    local label="$1, queue $(($3 / 1000)) kB" kind=$2 file=$WORK/files/fair.bin bytes sum t0 i s1 s2 e1 e2 r1 r2
    [ -f "$file" ] || head -c $((FAIR_MB << 20)) /dev/urandom >"$file"
    bytes=$(stat -c %s "$file"); sum=$(sha256sum "$file" | cut -d' ' -f1)
    rm -rf "$WORK/in" "$WORK/in2" "$WORK"/flow[12]*; mkdir -p "$WORK/in" "$WORK/in2"
    local second="tcp sport 9001" name1=vzkit name2="TCP cubic"
    [ "$kind" = vzkit ] && second="udp dport 9003" && name1="vzkit flow 1" name2="vzkit flow 2"
    inB nft delete table inet vzwcount 2>/dev/null
    inB nft "table inet vzwcount { counter f1 { }; counter f2 { }; chain in {
        type filter hook input priority -10; policy accept;
        ip saddr $ipA udp dport 9000 counter name f1; ip saddr $ipA $second counter name f2; }; }" ||
        { echo "skip: fairness $label (nftables counters refused)"; return; }
    start_server "listening on" "$WORK/us.log" ip netns exec "$nsB" "$TOOL" udp-serve --bind "$ipB" --port 9000 \
        --dir "$WORK/in" || { echo "fairness $label: vzkit server did not start"; stop_servers; return; }
    if [ "$kind" = vzkit ]; then
        start_server "listening on" "$WORK/us2.log" ip netns exec "$nsB" "$TOOL" udp-serve --bind "$ipB" \
            --port 9003 --dir "$WORK/in2"
    else
        start_server ready "$WORK/ts.log" ip netns exec "$nsA" python3 "$tcp_peer" serve "$ipA" 9001 "$file" cubic
    fi || { echo "fairness $label: second server did not start"; stop_servers; return; }
    local out2=$WORK/out
    t0=$(date +%s.%N)
    local trace="fair-$(($3 / 1000))kB-$kind"
    flow flow1 ip netns exec "$nsA" "$TOOL" udp-send "$ipB:9000" "$file" --quiet \
        $(window_log_args "$trace-flow1") &
    pids+=($!)
    if [ "$kind" = vzkit ]; then
        out2=$WORK/in2/$(basename "$file")
        flow flow2 ip netns exec "$nsA" "$TOOL" udp-send "$ipB:9003" "$file" --quiet \
            $(window_log_args "$trace-flow2") &
    else
        rm -f "$out2"
        flow flow2 ip netns exec "$nsB" python3 "$tcp_peer" get "$ipA" 9001 "$out2" &
    fi
    pids+=($!)
    : >"$WORK/fair.samples"
    for i in $(seq $((RUN_TIMEOUT * 5 + 50))); do
        echo "$(date +%s.%N) $(counter_bytes f1) $(counter_bytes f2)" >>"$WORK/fair.samples"
        [ -f "$WORK/flow1" ] && [ -f "$WORK/flow2" ] && break
        sleep 0.2
    done
    wait_lines "^received" 1 "$WORK/us.log"
    [ "$kind" = vzkit ] && wait_lines "^received" 1 "$WORK/us2.log"
    stop_servers
    # The byte counters every 0.2 s beside the traces: "time flow1-bytes flow2-bytes".
    [ -n "$WINDOW_LOGS" ] && cp "$WORK/fair.samples" "$WINDOW_LOGS/$trace.samples"
    read -r s1 e1 r1 <"$WORK/flow1" 2>/dev/null || r1=missing
    read -r s2 e2 r2 <"$WORK/flow2" 2>/dev/null || r2=missing
    local ok1=1 ok2=1
    [ "$r1" = 0 ] && [ "$(sha256sum "$WORK/in/$(basename "$file")" 2>/dev/null | cut -d' ' -f1)" = "$sum" ] || ok1=0
    [ "$r2" = 0 ] && [ "$(sha256sum "$out2" 2>/dev/null | cut -d' ' -f1)" = "$sum" ] || ok2=0
    if [ "$ok1" != 1 ] || [ "$ok2" != 1 ]; then
        echo "fairness $label: failed (flow 1 exit $r1 copy ok $ok1, flow 2 exit $r2 copy ok $ok2)"
        echo "BENCH WAN fairness $FAIR_RTT ms, $label: share of the link vs $name2|failed|failed|n/a"
        return
    fi
    # Shares of the bytes counted until the first flow ended; each flow's own goodput.
    awk -v t0="$t0" -v end="$(echo "if ($e1 < $e2) $e1 else $e2" | bc -l)" \
        -v g1="$(echo "$bytes / ($e1 - $s1) / 1000000" | bc -l)" \
        -v g2="$(echo "$bytes / ($e2 - $s2) / 1000000" | bc -l)" \
        -v label="$label" -v n1="$name1" -v n2="$name2" -v rtt="$FAIR_RTT" -v load="$(load_now)" '
        $1 <= end && NF == 3 { b1 = $2; b2 = $3; t = $1 }
        END {
            if (b1 + b2 <= 0) { print "fairness " label ": no bytes counted"; exit }
            p1 = 100 * b1 / (b1 + b2); p2 = 100 - p1
            printf "fairness %s (%d ms): over the first %.1f s, while both ran, %s %.1f %% and " \
                "%s %.1f %% of the bytes; average goodput of each flow %.1f and %.1f MB/s; " \
                "load %s\n",
                label, rtt, t - t0, n1, p1, n2, p2, g1, g2, load
            printf "FAIR %s|%.1f|%.1f\n", label, p1, p2
            printf "BENCH WAN fairness %d ms, %s: share of the link vs %s|%.1f %%|%.1f %%|%.2f\n",
                rtt, label, n2, p1, p2, (p2 > 0 ? p1 / p2 : 0)
        }' "$WORK/fair.samples"
    inB nft delete table inet vzwcount 2>/dev/null
}

# ---- run ---------------------------------------------------------------------------------
echo "udp_wan.sh: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), nproc $(nproc), load $(load_now)"
echo "path: ${RATE_BYTES} bytes/s of frames each way, queue ${QUEUE_BYTES} bytes, RTTs $RTTS ms," \
    "loss $LOSSES %, $SIZE_MB MiB without loss, $LOSS_SIZE_MB MiB with loss, $ROUNDS round(s)," \
    "time-out $RUN_TIMEOUT s"
build_udt_peer
[ "$have_udt" = 1 ] || echo "skip: UDT column (needs the Debian package libudt-dev)"
make_path || { echo "skip: cannot build the emulated path (namespaces, bridges, taps, vde_switch)"; exit 0; }
mkdir -p "$WORK/files"
[ "$MATRIX" = 1 ] || RTTS=
for rtt in $RTTS; do
    set_delay "$rtt" || { echo "skip: wirefilter did not start (rtt $rtt)"; continue; }
    show_idle_rtt "$rtt"
    for loss in $LOSSES; do
        set_loss "$loss" || { echo "skip: rtt $rtt loss $loss (nftables rule refused)"; continue; }
        run_cell "$rtt" "$loss"
    done
    set_loss 0
done
rm -f "$WORK"/files/wan*.bin

# The matrix and the BENCH lines.
[ -n "$RTTS" ] && echo && echo "| RTT | loss | size |$(for p in $PROTOS; do printf ' %s |' "$(proto_name "$p")"; done) load |"
[ -n "$RTTS" ] && echo "|---|---|---|$(for p in $PROTOS; do printf -- '---|'; done)---|"
for rtt in $RTTS; do
    for loss in $LOSSES; do
        [ -n "${cell_mb[$rtt,$loss]:-}" ] || continue
        row="| $rtt ms | $loss % | ${cell_mb[$rtt,$loss]} MiB |"
        for p in $PROTOS; do row+=" $(fig "${cell_fig[$rtt,$loss,$p]}") |"; done
        echo "$row ${cell_load[$rtt,$loss]} |"
    done
done
echo
for rtt in $RTTS; do
    for loss in $LOSSES; do
        [ -n "${cell_mb[$rtt,$loss]:-}" ] || continue
        work="WAN 100 Mbit/s $rtt ms RTT $loss% loss ${cell_mb[$rtt,$loss]} MiB"
        [ "$RATE_BYTES" != 12500000 ] && work="WAN ${RATE_BYTES} B/s $rtt ms RTT $loss% loss ${cell_mb[$rtt,$loss]} MiB"
        v=${cell_fig[$rtt,$loss,vzkit]:-}
        [ -n "$v" ] || continue
        for p in $PROTOS; do
            [ "$p" = vzkit ] && continue
            t=${cell_fig[$rtt,$loss,$p]}
            echo "BENCH $work vs $(proto_name "$p")|$(fig "$v")|$(fig "$t")|$(ratio "$v" "$t")"
        done
        [ "$loss" = 0 ] || continue
        for side in snd rcv; do
            [ "$side" = snd ] && what=sender || what=receiver
            for p in bbr cubic; do
                case " $PROTOS " in *" $p "*) ;; *) continue ;; esac
                if [ "$side" = snd ]; then a=${cell_snd[$rtt,$loss,vzkit]:-}; b=${cell_snd[$rtt,$loss,$p]:-}
                else a=${cell_rcv[$rtt,$loss,vzkit]:-}; b=${cell_rcv[$rtt,$loss,$p]:-}; fi
                [ -n "$a" ] && [ -n "$b" ] || continue
                echo "BENCH WAN $rtt ms RTT $what CPU per 64 MiB (lower is better) vs" \
                    "$(proto_name "$p")|$a cpu-s|$b cpu-s|$(ratio "$a" "$b")"
                break
            done
        done
    done
done

if [ "$FAIRNESS" = 1 ]; then
    for queue in $FAIR_QUEUES; do
        if set_delay "$FAIR_RTT" "$queue" && set_loss 0; then
            fair_run "vzkit beside TCP cubic" tcp "$queue"
            fair_run "two vzkit transfers" vzkit "$queue"
        else
            echo "skip: fairness with a $queue-byte queue (wirefilter did not start)"
        fi
    done
fi
echo "udp_wan.sh: done $(date -u '+%H:%M:%S UTC'), load $(load_now)"
