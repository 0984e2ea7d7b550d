#!/usr/bin/env bash
# Builds vzkit and runs the test suite with ctest, in stages:
#   format  every tracked C++ file is formatted as .clang-format says (scripts/check_format.sh)
#   tidy    clang-tidy with .clang-tidy over the library, the tool, the examples and the tests
#           (scripts/tidy.sh); any finding fails it
#   normal  the whole suite (RelWithDebInfo)
#   asan    the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    the threaded suites (runtime, net, channel, http, udp) under ThreadSanitizer
#   clang   the library, the tool, the examples and the tests built with clang, and the unit
#           suites run from that build
#   fuzz    every fuzz target for 30 s from its corpus (needs clang with libFuzzer, which
#           scripts/setup.sh installs)
# Every build a stage makes treats compiler warnings as errors (-DVZKIT_WERROR=ON).
# A stage that cannot run on this machine is reported as SKIPPED (with the reason) and counted
# neither as passed nor as failed.
#
#   scripts/test.sh           all stages (what CI runs)
#   scripts/test.sh --quick   the normal stage only
#   scripts/test.sh --asan    the ASan stage only (whole suite)
#   scripts/test.sh --tsan    the TSan stage only (whole suite)
#   scripts/test.sh --clang   the clang stage only
#   scripts/test.sh --fuzz    the fuzz stage only
#   scripts/test.sh --format  the format check only
#   scripts/test.sh --tidy    the clang-tidy check only
# Arguments after -- go to every ctest run (e.g. -- -L unit).
set -uo pipefail
cd "$(dirname "$0")/.."
stages=(format tidy normal asan tsan clang fuzz)
tsan_labels='runtime|net|channel|http|udp'
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) stages=(normal) ;;
    --asan) stages=(asan) ;;
    --tsan) stages=(tsan); tsan_labels='' ;;
    --clang) stages=(clang) ;;
    --fuzz) stages=(fuzz) ;;
    --format) stages=(format) ;;
    --tidy) stages=(tidy) ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: scripts/test.sh [--quick|--asan|--tsan|--clang|--fuzz|--format|--tidy] [-- ctest args]" >&2; exit 2 ;;
  esac
  shift
done
bash scripts/setup.sh || exit 1
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

summary=()
passed=0
failed=0
skipped=0
# Exit status of a stage that could not run (scripts/fuzz_smoke.sh without libFuzzer).
skip_status=77

# build_and_test DIR LABEL_REGEX CMAKE_ARGS...
build_and_test() {
  local dir=$1 labels=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZKIT_WERROR=ON "$@" \
    >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  local extra=()
  [ -n "$labels" ] && extra=(-L "$labels")
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "${extra[@]}" "${ctest_args[@]}"
}

stage_log=$(mktemp)
trap 'rm -f "$stage_log"' EXIT
for stage in "${stages[@]}"; do
  start=$(date +%s)
  : >"$stage_log"
  echo "=== stage $stage"
  case "$stage" in
    format) bash scripts/check_format.sh | tee "$stage_log" ;;
    tidy)
      # Needs only a configured clang build folder (its compile_commands.json), not a build.
      if command -v clang++ >/dev/null && command -v clang >/dev/null; then
        cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZKIT_WERROR=ON \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVZKIT_BUILD_BENCH=OFF >/dev/null &&
          TIDY_JOBS=$jobs bash scripts/tidy.sh build-clang 2>&1 | tee "$stage_log"
        rc=$?
        [ $rc -eq 2 ] && rc=$skip_status
        (exit $rc)
      else echo "tidy: SKIPPED (clang is missing; install the clang package)" | tee "$stage_log"
        (exit $skip_status)
      fi ;;
    normal) build_and_test build "" ;;
    asan) build_and_test build-asan "" -DVZKIT_SANITIZE=address -DVZKIT_BUILD_BENCH=OFF ;;
    tsan) build_and_test build-tsan "$tsan_labels" -DVZKIT_SANITIZE=thread -DVZKIT_BUILD_BENCH=OFF ;;
    clang)
      if command -v clang++ >/dev/null && command -v clang >/dev/null; then
        build_and_test build-clang unit -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DVZKIT_BUILD_BENCH=OFF
      else echo "clang: SKIPPED (clang is missing; install the clang package)" | tee "$stage_log"
        (exit $skip_status)
      fi ;;
    fuzz)
      if [ -f scripts/fuzz_smoke.sh ]; then
        bash scripts/fuzz_smoke.sh --seconds 30 --parallel $(( jobs > 8 ? 8 : jobs )) |
          tee "$stage_log"
      else echo "fuzz: SKIPPED (no fuzz targets in this tree)" | tee "$stage_log"; (exit $skip_status)
      fi ;;
  esac
  rc=$?
  secs=$(( $(date +%s) - start ))
  if [ $rc -eq $skip_status ]; then
    reason=$(sed -n 's/.*SKIPPED (\(.*\))$/\1/p' "$stage_log" | tail -1)
    summary+=("stage $stage: SKIPPED (${reason:-could not run})"); skipped=$((skipped + 1))
  elif [ $rc -eq 0 ]; then
    summary+=("stage $stage: PASS (${secs}s)"); passed=$((passed + 1))
  else
    summary+=("stage $stage: FAIL (exit $rc, ${secs}s)"); failed=$((failed + 1))
  fi
done

echo
printf '%s\n' "${summary[@]}"
echo "stages: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
