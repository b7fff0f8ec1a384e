#!/usr/bin/env bash
# Checks the C++ sources: clang-format (every tracked .h/.cpp file must be
# formatted as .clang-format says) and clang-tidy (the checks in .clang-tidy
# on the product's folders, with every finding an error). Needs a configured
# build folder for its compile commands: the first argument, build/default by
# default. Exits non-zero on any finding and names each.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
jobs=${LINT_JOBS:-$(nproc)}
format=$(command -v clang-format-14 || command -v clang-format)
tidy_runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

echo "=== clang-format"
mapfile -t sources < <(git ls-files '*.h' '*.cpp')
if ! "$format" --dry-run --Werror "${sources[@]}"; then
  echo "clang-format: the files above are not formatted (run: $format -i <file>)" >&2
  exit 1
fi

echo "=== clang-tidy"
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "clang-tidy: no $build/compile_commands.json (configure that build first)" >&2
  exit 1
fi
folders='platform|host|protocol|task|session|analysis|content|plugin|framework|net|monitor|checker|app'
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$tidy_runner" -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" -quiet \
  "^$(pwd)/($folders)/" >"$log" 2>&1 || true
if grep -q "error:\|warning:" "$log"; then
  grep -E "error:|warning:" "$log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u >&2
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "lint: clean"
