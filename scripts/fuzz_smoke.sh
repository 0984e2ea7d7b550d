#!/usr/bin/env bash
# Fuzz smoke run: builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang in build-fuzz and
# runs each for a while from a copy of its committed corpus (fuzz/corpus/<name>/ is never
# changed). Prints one line per target and fails when any target has a finding (a crash, a
# failed property, a sanitizer report, a leak, a time-out or running out of memory); the
# inputs of findings are kept under build-fuzz/findings/<name>/.
# Without clang and libFuzzer it cannot run: it prints "fuzz: SKIPPED (reason)" and exits 77
# (the usual "skipped" status), so a caller never counts it as a pass.
#
#   scripts/fuzz_smoke.sh [--seconds N | --cpu-seconds N] [--parallel N] [--nice]
#                         [--keep-corpus DIR] [target ...]
#       --seconds N        time per target (default 30)
#       --cpu-seconds N    run each target until its process has used N seconds of CPU time
#                          (for long runs on a shared machine; 3600 = one CPU-hour a target)
#       --parallel N       targets run at the same time, one process each (default 1)
#       --nice             run the fuzzers at the lowest scheduling priority
#   FUZZ_BUILD_DIR (default build-fuzz) is where the fuzz build goes.
#       --keep-corpus DIR  keep the grown corpora in DIR/<name>/ (default: a temporary copy)
#   scripts/fuzz_smoke.sh --coverage [--corpus-root DIR] [target ...]
#       replays DIR/<name>/ (default fuzz/corpus) through coverage builds (build-fuzz-cov) and
#       prints the line coverage of each target's parser sources (needs llvm-profdata/llvm-cov)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=30
cpu_seconds=0
nice_cmd=()
parallel=1
keep=""
coverage=0
corpus_root="$root/fuzz/corpus"
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift ;;
    --cpu-seconds) cpu_seconds="$2"; shift ;;
    --nice) nice_cmd=(nice -n 19) ;;
    --parallel) parallel="$2"; shift ;;
    --keep-corpus) keep="$2"; shift ;;
    --coverage) coverage=1 ;;
    --corpus-root) corpus_root="$2"; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "fuzz_smoke: unknown option $1" >&2; exit 2 ;;
    *) only+=("$1") ;;
  esac
  shift
done
case "$seconds$parallel$cpu_seconds" in
  *[!0-9]*) echo "fuzz_smoke: --seconds and --parallel take numbers" >&2; exit 2 ;;
esac

# The newest clang found, with libFuzzer proven by a tiny test build.
find_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
  done
  return 1
}
cc=$(find_tool clang clang-16 clang-15 clang-14 || true)
cxx=$(find_tool clang++ clang++-16 clang++-15 clang++-14 || true)
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
have_fuzzer=0
if [ -n "$cc" ] && [ -n "$cxx" ]; then
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) {%s}\n' \
    ' return 0; ' >"$probe/probe.cpp"
  if "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >/dev/null 2>&1; then
    have_fuzzer=1
  fi
fi
skipped=77
if [ "$have_fuzzer" -ne 1 ]; then
  if [ -z "$cxx" ]; then
    echo "fuzz: SKIPPED (clang not found; Debian: apt-get install clang libclang-rt-dev)"
  else
    echo "fuzz: SKIPPED ($cxx cannot link -fsanitize=fuzzer; Debian: apt-get install libclang-rt-dev)"
  fi
  exit $skipped
fi

# The targets: every fuzz/<name>_fuzz.cpp, or the ones named.
targets=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  if [ ${#only[@]} -eq 0 ] || printf '%s\n' "${only[@]}" | grep -qx "$name"; then
    targets+=("$name")
  fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz_smoke: no such target: ${only[*]}" >&2
  exit 2
fi
header() { sed -n "s|^// fuzz-$2: *||p" "fuzz/$1_fuzz.cpp" | head -1; }

jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
configure() {  # dir, extra cmake arguments
  local dir="$1"
  shift
  cmake --preset fuzz -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DVZKIT_BUILD_BENCH=OFF -DVZKIT_BUILD_TOOLS=OFF "$@" >"$dir/fuzz_smoke.configure.log" 2>&1 ||
    { cat "$dir/fuzz_smoke.configure.log" >&2; return 1; }
  cmake --build "$dir" -j "$jobs" --target vzkit_fuzz >"$dir/fuzz_smoke.build.log" 2>&1 ||
    { tail -50 "$dir/fuzz_smoke.build.log" >&2; return 1; }
}

if [ "$coverage" -eq 1 ]; then
  profdata=$(find_tool llvm-profdata llvm-profdata-16 llvm-profdata-15 llvm-profdata-14 || true)
  llvmcov=$(find_tool llvm-cov llvm-cov-16 llvm-cov-15 llvm-cov-14 || true)
  if [ -z "$profdata" ] || [ -z "$llvmcov" ]; then
    echo "fuzz coverage: SKIPPED (llvm-profdata/llvm-cov not found; Debian: apt-get install llvm)"
    exit $skipped
  fi
  dir=build-fuzz-cov
  mkdir -p "$dir"
  configure "$dir" -DVZKIT_FUZZ_MODE=coverage
  for name in "${targets[@]}"; do
    exe="$dir/fuzz/${name}_fuzz"
    [ -x "$exe" ] || { echo "fuzz coverage $name: not built (modules missing)"; continue; }
    if [ ! -d "$corpus_root/$name" ]; then
      echo "fuzz coverage $name: no corpus in $corpus_root"
      continue
    fi
    rm -f "$dir/$name".*.profraw
    LLVM_PROFILE_FILE="$root/$dir/$name.%p.profraw" "$exe" "$corpus_root/$name" >/dev/null
    "$profdata" merge -sparse "$dir/$name".*.profraw -o "$dir/$name.profdata"
    for f in $(header "$name" parser); do
      pct=$("$llvmcov" report "$exe" -instr-profile="$dir/$name.profdata" "$root/$f" |
        awk '$1 != "TOTAL" && NF > 9 { print $10 }' | tail -1)
      inputs=$(find "$corpus_root/$name" -type f | wc -l)
      echo "fuzz coverage $name: $f lines ${pct:-n/a} ($inputs inputs)"
    done
  done
  exit 0
fi

dir=${FUZZ_BUILD_DIR:-build-fuzz}
mkdir -p "$dir"
configure "$dir"

work=$(mktemp -d)
trap 'rm -rf "$probe" "$work"' EXIT
corpora="${keep:-$work/corpus}"
mkdir -p "$corpora"

# User plus system CPU seconds a process has used so far (0 once it is gone).
cpu_time_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  # After the command name: field 3 is the state, so utime and stime are words 12 and 13.
  echo "$stat" | awk -v hz="$(getconf CLK_TCK)" '{ print int(($12 + $13) / hz) }'
}

# Runs one target; writes its summary line to $work/<name>.line, returns non-zero on a finding.
run_target() {
  local name="$1"
  local exe="$dir/fuzz/${name}_fuzz"
  if [ ! -x "$exe" ]; then
    echo "fuzz $name: not built (modules missing)" >"$work/$name.line"
    return 0
  fi
  local corpus="$corpora/$name" found="$dir/findings/$name" log="$dir/findings/$name.log"
  rm -rf "$found"
  mkdir -p "$corpus" "$found"
  cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  local max_len
  max_len=$(header "$name" max-len)
  local rc=0 wall="$seconds"
  # A CPU-time budget: the wall-clock limit is only a backstop, the watcher below ends the
  # run with SIGINT (libFuzzer then prints its final statistics and exits with 72).
  [ "$cpu_seconds" -gt 0 ] && wall=$((cpu_seconds * 8))
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "${nice_cmd[@]}" "$exe" -max_total_time="$wall" -max_len="${max_len:-4096}" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$found/" \
    "$corpus" >"$log" 2>&1 &
  local pid=$! used=0
  if [ "$cpu_seconds" -gt 0 ]; then
    while kill -0 "$pid" 2>/dev/null; do
      used=$(cpu_time_of "$pid")
      if [ "$used" -ge "$cpu_seconds" ]; then
        kill -INT "$pid" 2>/dev/null
        break
      fi
      sleep 5
    done
  fi
  wait "$pid" || rc=$?
  if [ "$cpu_seconds" -gt 0 ] && [ "$rc" -eq 72 ] && grep -q 'run interrupted' "$log"; then
    rc=0
  fi
  local execs findings cpu=""
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  findings=$(find "$found" -type f | wc -l)
  if [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ]; then findings=1; fi
  [ "$cpu_seconds" -gt 0 ] && cpu=", ${used} s CPU, $(find "$corpus" -type f | wc -l) inputs"
  echo "fuzz $name: ${execs:-0} execs$cpu, $findings findings" >"$work/$name.line"
  if [ "$findings" -ne 0 ]; then
    echo "fuzz $name: see $log" >>"$work/$name.line"
    return 1
  fi
  return 0
}

failed=0
running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
for name in "${targets[@]}"; do cat "$work/$name.line"; done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: FAILED (inputs of findings under $dir/findings/)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no findings"
