#!/usr/bin/env bash
# Compares the dynamic symbols libvzkit.so exports with the reviewed list in
# exports/vzkit.symbols. After a deliberate interface change, refresh the list with
# scripts/update_symbols.sh and review the diff.
set -euo pipefail
lib=$1
list=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | LC_ALL=C sort -u)
if ! diff <(LC_ALL=C sort -u "$list") <(echo "$actual") >/tmp/vzkit_symbols.diff; then
  echo "exported symbols differ from exports/vzkit.symbols (< reviewed, > built):" >&2
  head -40 /tmp/vzkit_symbols.diff >&2
  exit 1
fi
echo "symbols check: $(echo "$actual" | wc -l) exported symbols match the reviewed list"
