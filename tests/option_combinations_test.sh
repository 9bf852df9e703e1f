#!/usr/bin/env bash
# Every combination of the documented options (IAXKIT_TESTS, IAXKIT_BENCH,
# IAXKIT_TOOLS) configures, and each one without the tests builds: what a
# part needs must come with that part, not with the tests. One build folder
# is configured again for each combination, so the library and each part are
# compiled once. The suite's own build is the one with all three on, and the
# staged install test builds the library alone; the combinations with the
# tests are only configured (building the suite again would double its cost).
set -euo pipefail
src=$1
jobs=${2:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

configure() { # TESTS BENCH TOOLS
  if ! cmake -S "$src" -B "$work/build" -DIAXKIT_WERROR=ON -DIAXKIT_TESTS="$1" \
    -DIAXKIT_BENCH="$2" -DIAXKIT_TOOLS="$3" >"$work/configure.log" 2>&1; then
    echo "configure failed: TESTS=$1 BENCH=$2 TOOLS=$3" >&2
    cat "$work/configure.log" >&2
    exit 1
  fi
}

for combo in "OFF OFF ON" "OFF ON OFF" "OFF ON ON"; do
  # shellcheck disable=SC2086
  configure $combo
  if ! cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1; then
    echo "build failed: TESTS, BENCH, TOOLS = $combo" >&2
    grep -E 'error|Error' "$work/build.log" | head -40 >&2
    exit 1
  fi
done
for combo in "ON OFF OFF" "ON ON OFF" "ON OFF ON" "ON ON ON"; do
  # shellcheck disable=SC2086
  configure $combo
done
echo "every combination configures; those without the tests build"
