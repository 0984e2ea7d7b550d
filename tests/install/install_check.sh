#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, then builds and runs a small consumer
# project against it twice: with find_package(vzkit) and with pkg-config. Also checks that no
# absolute build path leaked into the installed CMake files or vzkit.pc, and that the installed
# tool runs against the installed library.
set -euo pipefail
build_dir=$1
src_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
if grep -rl -e "$build_dir" -e "$src_dir" "$work/prefix/lib/cmake" "$work/prefix/lib/pkgconfig" >/dev/null; then
  echo "installed package files mention the build or source path" >&2
  exit 1
fi
# The installed tool finds the installed library by itself (its RPATH), not through the
# environment, and not the one in the build tree.
if [ -x "$work/prefix/bin/vzkit" ]; then
  env -u LD_LIBRARY_PATH "$work/prefix/bin/vzkit" --help >/dev/null
  loaded=$(env -u LD_LIBRARY_PATH ldd "$work/prefix/bin/vzkit" | awk '/libvzkit/ {print $3}')
  if [ -z "$loaded" ] || [ "$(realpath "$(dirname "$loaded")")" != "$(realpath "$work/prefix/lib")" ]; then
    echo "the installed tool does not load the installed libvzkit" >&2
    exit 1
  fi
fi
# find_package
cmake -S "$src_dir/tests/install/consumer" -B "$work/cm" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cm/consumer"
# pkg-config
flags=$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs vzkit)
# shellcheck disable=SC2086
g++ -std=c++17 "$src_dir/tests/install/consumer/main.cpp" -o "$work/pc_consumer" $flags
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc_consumer"
# shellcheck disable=SC2086
g++ -std=c++17 "$src_dir/tests/install/consumer/download.cpp" -o "$work/pc_download" $flags
echo "install check: find_package and pkg-config consumers built and ran"
