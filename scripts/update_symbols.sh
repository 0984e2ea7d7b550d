#!/usr/bin/env bash
# Refreshes exports/vzkit.symbols from a built libvzkit.so (default: build/libvzkit.so).
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${1:-build/libvzkit.so}
nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | LC_ALL=C sort -u > exports/vzkit.symbols
echo "exports/vzkit.symbols: $(wc -l < exports/vzkit.symbols) symbols"
