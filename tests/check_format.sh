#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from the project's .clang-format.
set -euo pipefail
cd "$1"
if ! command -v clang-format >/dev/null; then
  echo "clang-format not installed: format check skipped"
  exit 0
fi
bad=0
while IFS= read -r f; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    echo "not formatted: $f"
    bad=1
  fi
done < <(git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null || find include src tests tools fuzz bench examples -name '*.[ch]' -o -name '*.cpp')
exit $bad
