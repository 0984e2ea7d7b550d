#!/usr/bin/env bash
# Side-by-side benchmarks of vzkit against established peers: builds vzkit (the default build
# unless told otherwise), installs the peers' Debian packages when run as root, runs every
# bench/peers/*.sh in turn and prints one table (markdown, ready for the README) with the
# date, `nproc` and the load average before and after, since every figure comes from this one
# run on this machine.
#
#   scripts/bench.sh [--build DIR] [--no-install] [--only NAME]... [--skip NAME]...
#     --build DIR    build directory (default build; configured with
#                    `cmake -S . -B DIR -G Ninja` when it has never been configured)
#     --no-install   do not install missing packages (scripts whose peer is missing skip)
#     --only NAME    run bench/peers/NAME.sh only (repeatable)
#     --skip NAME    leave bench/peers/NAME.sh out (repeatable), e.g. --skip udp_wan, the
#                    emulated long path, which takes 15-30 minutes
#   Environment: JOBS (build parallelism), PEER_TIMEOUT (seconds per script; default 900, or
#   what a script's "# time limit: N s" line asks); each script documents its own knobs
#   (sizes, rounds).
#   After udp_wan.sh has run, its matrix is drawn into docs/udp-wan.svg (gnuplot).
#
# The contract of a bench/peers/<name>.sh script:
#   - it is run from the repository root as `bash bench/peers/<name>.sh BUILD_DIR`;
#   - it does the same work with vzkit and with a peer in the same run, on loopback only,
#     bounded in time, and ends only the processes it started (by PID);
#   - a missing peer or binary is not an error: it prints "skip: <why>" and exits 0;
#   - besides any readable lines it prints one line per comparison, exactly:
#
#       BENCH <work>|<vzkit figure>|<peer figure>|<ratio>
#
#     <work>    what was done and against which peer, e.g. "PushTask 4 producers vs asio
#               post" (free text without '|');
#     <figure>  a number with its unit, e.g. "3021.1 MB/s", "0.85 s", "92.8 %";
#     <ratio>   vzkit/peer as a plain number, two decimals. For a throughput above 1 means
#               vzkit is faster. A work whose figure is a cost (time, CPU, memory, latency)
#               says "(lower is better)" in <work>; there a ratio below 1 means vzkit is
#               cheaper.
#   Its whole output is kept in BUILD_DIR/bench-logs/<name>.log; the table shows the BENCH
#   lines, and below it each script's skip lines and failures.
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=build
INSTALL=1
ONLY=()
SKIP=()
while [ $# -gt 0 ]; do
    case "$1" in
        --build) BUILD=${2:?--build needs a directory}; shift ;;
        --no-install) INSTALL=0 ;;
        --only) ONLY+=("${2:?--only needs a name}"); shift ;;
        --skip) SKIP+=("${2:?--skip needs a name}"); shift ;;
        -h|--help) sed -n '2,40p' "$0"; exit 0 ;;
        *)
            echo "usage: scripts/bench.sh [--build DIR] [--no-install] [--only NAME]..." \
                "[--skip NAME]..." >&2
            exit 2
            ;;
    esac
    shift
done

# Peers of bench/peers/*.sh (add a script's packages here when adding the script).
#   runtime.sh: libuv1-dev libasio-dev   tcp.sh: iperf3   udp.sh: libudt-dev iproute2 nftables
#   udp_flood.sh: python3   udp_cpu.sh: as udp.sh, and time
#   udp_wan.sh: as udp.sh, and time; vde2 and gnuplot-nox come with scripts/setup.sh
#   http_client.sh, proxy.sh: nginx-light curl microsocks bc time
#   http_server.sh: nginx-light curl wrk libmicrohttpd-dev pkg-config
#   pack.sh: libmsgpack-dev, libssl-dev (crypto_bench's OpenSSL figures)
#   https.sh: nginx-light curl wrk openssl bc time
PEER_PACKAGES=(libbenchmark-dev libuv1-dev libasio-dev iperf3 python3 curl nginx-light
               microsocks libudt-dev wrk libmicrohttpd-dev libmsgpack-dev libssl-dev bc time
               pkg-config iproute2 nftables openssl)

install_peers() {
    local missing=() p
    for p in "${PEER_PACKAGES[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "bench: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null 2>&1 || echo "bench: apt-get update failed (using the old lists)"
    if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
        # One unknown package must not keep the others out.
        for p in "${missing[@]}"; do
            apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 ||
                echo "bench: could not install $p (scripts that need it will skip)"
        done
    fi
}

if [ "$INSTALL" = 1 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        bash scripts/setup.sh || { echo "bench: build dependencies missing" >&2; exit 1; }
        install_peers
    else
        echo "bench: not root, installing nothing (missing peers are skipped)"
    fi
fi

# ---- build ----
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja >/dev/null || { echo "bench: configure failed" >&2; exit 1; }
fi
cmake --build "$BUILD" ${JOBS:+-j "$JOBS"} >"$BUILD/bench-build.log" 2>&1 || {
    tail -n 30 "$BUILD/bench-build.log" >&2
    echo "bench: build failed (log: $BUILD/bench-build.log)" >&2
    exit 1
}

# ---- run ----
LOGS="$BUILD/bench-logs"
mkdir -p "$LOGS"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
scripts=()
if [ ${#ONLY[@]} -gt 0 ]; then
    for n in "${ONLY[@]}"; do scripts+=("bench/peers/$n.sh"); done
else
    for s in bench/peers/*.sh; do [ -e "$s" ] && scripts+=("$s"); done
fi
notes=()
rows=()
for s in "${scripts[@]}"; do
    name=$(basename "$s" .sh)
    log="$LOGS/$name.log"
    if [ ! -f "$s" ]; then
        notes+=("$name: no such script")
        continue
    fi
    skipped=0
    for n in "${SKIP[@]}"; do [ "$n" = "$name" ] && skipped=1; done
    if [ "$skipped" = 1 ]; then
        notes+=("$name: SKIPPED (--skip $name)")
        continue
    fi
    limit=$(sed -n 's/^# time limit: \([0-9][0-9]*\) s$/\1/p' "$s" | head -n 1)
    limit=${PEER_TIMEOUT:-${limit:-900}}
    echo "bench: running $s (time limit $limit s) ..." >&2
    t0=$(date +%s)
    timeout "$limit" bash "$s" "$BUILD" >"$log" 2>&1
    rc=$?
    t1=$(date +%s)
    n_rows=${#rows[@]}
    while IFS= read -r line; do rows+=("$line"); done < <(sed -n 's/^BENCH //p' "$log")
    if [ ${#rows[@]} -eq "$n_rows" ]; then
        # A script without BENCH lines: its "ratio vzkit/PEER [what] N" lines, figures in the log
        # (a ratio that is not a number, such as "n/a" for a failed peer run, is left out).
        while IFS= read -r line; do rows+=("$line"); done < <(awk -v n="$name" '
            /^ratio vzkit\// && NF >= 3 && $NF ~ /^[0-9]*\.?[0-9]+$/ {
                peer = substr($2, 7); what = ""
                for (i = 3; i < NF; ++i) what = what " " $i
                printf "%s%s vs %s|see log|see log|%.2f\n", n, what, peer, $NF + 0
            }' "$log")
        [ ${#rows[@]} -gt "$n_rows" ] &&
            notes+=("$name: prints no BENCH lines; its ratio lines are shown, figures in $log")
    fi
    while IFS= read -r line; do notes+=("$name: $line"); done < <(grep -iE '^skip' "$log")
    if [ "$rc" -ne 0 ]; then
        last=$(grep -v '^BENCH ' "$log" | tail -n 2 | tr '\n' ' ')
        notes+=("$name: FAILED (exit $rc after $((t1 - t0)) s; log $log): $last")
    fi
    echo "bench: $s done in $((t1 - t0)) s (exit $rc)" >&2
    if [ "$name" = udp_wan ] && grep -q '^WANCELL ' "$log"; then
        drew=$(bash bench/peers/lib/udp_wan_plot.sh "$log" docs/udp-wan.svg 2>&1 | tail -n 1)
        notes+=("$name: ${drew:-could not draw docs/udp-wan.svg}")
    fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- table ----
echo
echo "vzkit peer benchmarks, $started, nproc $(nproc)," \
    "load average $load_before (before) / $load_after (after)"
echo "$(uname -srm); $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo
echo "| work | vzkit | peer | ratio vzkit/peer |"
echo "| --- | --- | --- | --- |"
for r in "${rows[@]}"; do
    IFS='|' read -r work vz peer ratio <<<"$r"
    echo "| $work | $vz | $peer | $ratio |"
done
[ ${#rows[@]} -eq 0 ] && echo "| (no figures) | | | |"
echo
echo "Ratios: throughput above 1 = vzkit faster;" \
    "\"(lower is better)\" rows: below 1 = vzkit cheaper."
for n in "${notes[@]}"; do echo "- $n"; done
echo "Logs: $LOGS/"
