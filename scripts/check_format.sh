#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says (clang-format, the
# version scripts/setup.sh installs). Prints the files that would change; exit 1 when any
# would, 77 (SKIPPED) when clang-format is missing.
set -uo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format: SKIPPED (clang-format is not installed)"
  exit 77
fi
bad=()
while IFS= read -r f; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files '*.cpp' '*.h' 2>/dev/null)
if [ ${#bad[@]} -gt 0 ]; then
  echo "format: ${#bad[@]} file(s) differ from .clang-format (run clang-format -i on them):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "format: every C++ file is formatted"
