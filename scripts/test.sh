#!/usr/bin/env bash
# Builds vzkit and runs the whole test suite with ctest.
#   scripts/test.sh           normal build (RelWithDebInfo) and suite
#   scripts/test.sh --asan    the suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --tsan    the suite under ThreadSanitizer
# Any extra arguments after -- go to ctest (e.g. -- -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=normal
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) mode=asan ;;
    --tsan) mode=tsan ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: scripts/test.sh [--asan|--tsan] [-- ctest args]" >&2; exit 2 ;;
  esac
  shift
done
bash scripts/setup.sh
jobs=$(nproc)
case "$mode" in
  normal) dir=build; extra=() ;;
  asan) dir=build-asan; extra=(-DVZKIT_SANITIZE=address -DVZKIT_BUILD_BENCH=OFF) ;;
  tsan) dir=build-tsan; extra=(-DVZKIT_SANITIZE=thread -DVZKIT_BUILD_BENCH=OFF) ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "${ctest_args[@]}"
