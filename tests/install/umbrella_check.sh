#!/usr/bin/env bash
# vzkit.h must include exactly the public headers of the tree.
set -euo pipefail
src_dir=$1
cd "$src_dir"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "umbrella check: not a git checkout, nothing to compare"
  exit 0
fi
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
bash scripts/gen_umbrella.sh "$tmp"
if ! diff "$tmp" vzkit.h >&2; then
  echo "vzkit.h is out of date: run scripts/gen_umbrella.sh" >&2
  exit 1
fi
echo "umbrella check: vzkit.h is current"
