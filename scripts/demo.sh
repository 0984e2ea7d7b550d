#!/usr/bin/env bash
# The README's first command. On a fresh Debian machine (run as root) it installs the build
# packages, builds the default configuration and runs `vzkit demo`, which downloads, uploads
# and UDP-sends a sample file on loopback and prints a table of the results.
#
#   scripts/demo.sh                      64 MiB sample, 5 % UDP loss
#   scripts/demo.sh --size 256 --loss 10 arguments go to `vzkit demo` (see vzkit demo --help)
#
# VZKIT_BUILD_DIR chooses the build folder (default: build). The exit status is the demo's:
# 0 when every copy is byte-identical.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VZKIT_BUILD_DIR:-build}

bash scripts/setup.sh
echo "demo: building in $build_dir (RelWithDebInfo)" >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
exec "$build_dir/tools/vzkit" demo "$@"
