#!/usr/bin/env bash
# Pure computation side by side, each pair in one binary and one run:
#   - bench/pack_msgpack_bench: a 6-field bundle record serialised and deserialised against
#     msgpack-c doing the same record (round trip, serialise only, deserialise only);
#   - bench/crypto_bench, when built with OpenSSL: MD5 and Base64 encode/decode against
#     OpenSSL at 64 B, 4 KiB and 1 MiB, and zk_symmetry_encrypt2 against the plain TEA-CBC
#     loop written in that benchmark (the cost of the padding and second mask).
# No network. Prints the readable output of both and the BENCH lines scripts/bench.sh
# collects (throughput figures: a ratio above 1 means vzkit is faster).
# Usage: bench/peers/pack.sh [BUILD_DIR]   (default build)
#   RECORDS=N, ROUNDS=R (pack_msgpack_bench: records per round, default 300000; rounds, 7)
#   REPS=N (crypto_bench repetitions, the median counts; default 3)
set -u
BUILD=${1:-build}
PACK_BIN="$BUILD/bench/pack_msgpack_bench"
CRYPTO_BIN="$BUILD/bench/crypto_bench"
rc=0

# ---- bundle vs msgpack-c ----
if [ -x "$PACK_BIN" ]; then
    timeout 300 "$PACK_BIN" --records "${RECORDS:-300000}" --rounds "${ROUNDS:-7}" || {
        echo "pack_msgpack_bench failed"
        rc=1
    }
else
    echo "skip: $PACK_BIN not built (needs the Debian package libmsgpack-dev)"
fi

# ---- crypto vs OpenSSL and the plain TEA-CBC loop ----
if [ ! -x "$CRYPTO_BIN" ]; then
    echo "skip: $CRYPTO_BIN not built (needs libbenchmark-dev)"
    exit "$rc"
fi
command -v python3 >/dev/null || { echo "skip: crypto ratios need python3 (JSON report)"; exit "$rc"; }
have_openssl=0
"$CRYPTO_BIN" --benchmark_list_tests 2>/dev/null | grep -q '^BM_OpenSsl' && have_openssl=1
[ "$have_openssl" = 1 ] ||
    echo "skip: MD5/Base64 vs OpenSSL (crypto_bench built without OpenSSL; needs libssl-dev)"

json=$(mktemp /tmp/vzkit_crypto_bench.XXXXXX.json)
trap 'rm -f "$json"' EXIT
filter='^BM_(Md5|Base64Encode|Base64Decode|OpenSsl.*|ZkEncrypt2|TeaCbcBaseline)/'
if ! timeout 300 "$CRYPTO_BIN" --benchmark_filter="$filter" \
        --benchmark_repetitions="${REPS:-3}" --benchmark_report_aggregates_only=true \
        --benchmark_out="$json" --benchmark_out_format=json; then
    echo "crypto_bench failed"
    exit 1
fi
python3 - "$json" <<'PY' || rc=1
import json, sys

runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    # With repetitions the median aggregate counts; a single run has no aggregates.
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    if "bytes_per_second" in b:
        runs[b.get("run_name", b["name"])] = b["bytes_per_second"] / 1e6

def size_text(n):
    if n >= 1 << 20 and n % (1 << 20) == 0:
        return "%d MiB" % (n >> 20)
    if n >= 1024 and n % 1024 == 0:
        return "%d KiB" % (n >> 10)
    return "%d B" % n

pairs = [
    ("BM_Md5", "BM_OpenSslMd5", "MD5 %s vs OpenSSL EVP_Digest"),
    ("BM_Base64Encode", "BM_OpenSslBase64Encode", "Base64 encode %s vs OpenSSL EVP_EncodeBlock"),
    ("BM_Base64Decode", "BM_OpenSslBase64Decode", "Base64 decode %s vs OpenSSL EVP_DecodeBlock"),
    ("BM_ZkEncrypt2", "BM_TeaCbcBaseline", "zk_symmetry_encrypt2 %s vs plain TEA-CBC loop"),
]
shown = 0
for vz, peer, work in pairs:
    for name in sorted((n for n in runs if n.startswith(vz + "/")), key=lambda n: int(n.split("/")[1])):
        size = int(name.split("/")[1])
        other = peer + "/" + name.split("/")[1]
        if other not in runs or runs[other] <= 0:
            continue
        a, b = runs[name], runs[other]
        print("BENCH %s|%.1f MB/s|%.1f MB/s|%.2f" % (work % size_text(size), a, b, a / b))
        shown += 1
if shown == 0:
    print("crypto_bench: no comparable pairs in the report")
    sys.exit(1)
PY
exit "$rc"
