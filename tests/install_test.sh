#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds the C examples
# against it, once through pkg-config and once through find_package(iaxkit).
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# A library built with the sanitizers needs their runtime first in the program.
san=""
if ldd "$prefix/lib/libiaxkit.so" | grep -q libasan; then
  san="-fsanitize=address,undefined"
fi
for ex in "$src"/examples/*.c; do
  out="$prefix/$(basename "$ex" .c)"
  cc -std=c99 -Wall -Wextra -Werror -pedantic $san "$ex" -o "$out" $(pkg-config --cflags --libs iaxkit)
  LD_LIBRARY_PATH="$prefix/lib" "$out" --selftest
done
# The CMake package.
proj=$(mktemp -d)
trap 'rm -rf "$prefix" "$proj"' EXIT
cat > "$proj/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(iaxkit REQUIRED)
add_executable(consumer $(ls "$src"/examples/*.c | head -n1))
target_link_libraries(consumer PRIVATE iaxkit::iaxkit)
CM
cmake -S "$proj" -B "$proj/b" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$san" >/dev/null
cmake --build "$proj/b" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$proj/b/consumer" --selftest
echo "install test passed"
