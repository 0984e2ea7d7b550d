#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy over the library, the tool and the tests, using
# the compile_commands.json of a build folder, and prints the findings per check.
#
#   scripts/tidy.sh [build-dir] [path-regex]     (default: build, every source of the tree)
#   TIDY_JOBS=4 scripts/tidy.sh build 'net/|channel/'
#
# The full log goes to <build-dir>/tidy.log. Exit status: 0 when clean, 1 with findings,
# 2 when it cannot run (no clang-tidy, no compile_commands.json).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
filter=${2:-}
[[ $build = /* ]] || build=$root/$build
jobs=${TIDY_JOBS:-$(nproc)}

runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [[ -z $runner ]] || ! command -v clang-tidy >/dev/null; then
    echo "tidy: SKIPPED (clang-tidy is missing; install the clang-tidy package)" >&2
    exit 2
fi
if [[ ! -f $build/compile_commands.json ]]; then
    echo "tidy: SKIPPED ($build/compile_commands.json is missing; configure with" \
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
    exit 2
fi

# Our sources only: generated files, fuzz targets (clang-only flags) and third-party code are
# not ours to lint.
regex="^$root/(base|runtime|net|pack|crypto|channel|http|udp|loader|platform|tools|tests|examples|bench)/"
[[ -n $filter ]] && regex="$regex.*($filter)"
units=$(python3 -c 'import json,re,sys
r=re.compile(sys.argv[2])
print(len({e["file"] for e in json.load(open(sys.argv[1])) if r.search(e["file"])}))' \
        "$build/compile_commands.json" "$regex")
if [[ $units -eq 0 ]]; then
    echo "tidy: no source of the build matches '$regex'" >&2
    exit 2
fi
echo "tidy: checking $units units with $jobs jobs"
log=$build/tidy.log
"$runner" -quiet -p "$build" -j "$jobs" "$regex" >"$log" 2>&1 || true

# A configuration clang-tidy cannot read makes it fall back to other checks: that is a failure,
# never a clean run.
if sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '\.clang-tidy:[0-9]+:[0-9]+: error:' | sort -u | head -5 |
   grep . >&2; then
    echo "tidy: a .clang-tidy file could not be read (log: $log)" >&2
    exit 1
fi

# One finding per "file:line:col: warning: text [check]" line, counted once per place (a
# header's finding repeats for every unit that includes it).
counts=$(sed 's/\x1b\[[0-9;]*m//g' "$log" |
         grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): .*\[[A-Za-z0-9.,-]+\]$' | sort -u |
         sed -E 's/.*\[([A-Za-z0-9.,-]+)\]$/\1/' | sort | uniq -c | sort -rn || true)
if [[ -z $counts ]]; then
    echo "tidy: clean (log: $log)"
    exit 0
fi
echo "tidy: findings per check (log: $log)"
echo "$counts"
exit 1
