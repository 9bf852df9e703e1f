#!/usr/bin/env bash
# The library as a new user or a packager meets it: a copy of the source
# tree (what a fresh clone holds) is configured with the tool dependencies
# hidden, built alone and staged into a multiarch /usr with DESTDIR. Each
# example is then built and run against the staged copy through pkg-config
# (shared and --static) and through find_package; last, uninstall removes
# exactly what the install wrote.
set -euo pipefail
src=$1
jobs=${2:-4}
. "$src/tests/examples_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
triplet=$(cc -print-multiarch 2>/dev/null || true)
libdir_rel=lib${triplet:+/$triplet}

# The tracked and new files, as a clone of this tree would have them.
mkdir -p "$work/src" "$work/empty"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$src/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$src" --null -T - -cf - | tar -C "$work/src" -xf -
else
  tar -C "$src" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
fi

hidden=(env PKG_CONFIG_LIBDIR="$work/empty" PKG_CONFIG_PATH=
  cmake --no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

# Asked for everything with nothing present, configure still succeeds and
# says what it left out and why.
"${hidden[@]}" -S "$work/src" -B "$work/probe" -DIAXKIT_TOOLS=ON -DIAXKIT_TESTS=ON \
  -DIAXKIT_BENCH=ON >"$work/probe.log"
for expect in "skips iaxphone: missing sndfile" "skips tests: GoogleTest not found" \
  "skips benchmarks: Google Benchmark not found"; do
  grep -qF "$expect" "$work/probe.log" || { echo "configure did not say: $expect" >&2; exit 1; }
done

# The plain library-only build.
"${hidden[@]}" -S "$work/src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="$libdir_rel" -DIAXKIT_WERROR=ON >"$work/configure.log"
grep -qF "skips iaxphone: not requested" "$work/configure.log"
cmake --build "$work/build" -j "$jobs" >/dev/null
stage="$work/stage"
DESTDIR="$stage" cmake --install "$work/build" >/dev/null
libdir="$stage/usr/$libdir_rel"
for f in include/iaxkit/iaxkit.h include/iaxkit/wire.h include/iaxkit/jitter.h \
  "$libdir_rel/libiaxkit.so" "$libdir_rel/libiaxkit.a" "$libdir_rel/pkgconfig/iaxkit.pc" \
  "$libdir_rel/cmake/iaxkit/iaxkitConfig.cmake" "$libdir_rel/cmake/iaxkit/iaxkitConfigVersion.cmake"; do
  [ -e "$stage/usr/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
objdump -p "$libdir/libiaxkit.so" | grep -E 'SONAME +libiaxkit\.so\.0$' >/dev/null ||
  { echo "SONAME is not libiaxkit.so.0" >&2; exit 1; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
unset LD_LIBRARY_PATH
major=$(sed -n 's/^#define IAXKIT_VERSION_MAJOR  *\([0-9]*\).*$/\1/p' "$src/include/iaxkit/iaxkit.h")
minor=$(sed -n 's/^#define IAXKIT_VERSION_MINOR  *\([0-9]*\).*$/\1/p' "$src/include/iaxkit/iaxkit.h")
patch=$(sed -n 's/^#define IAXKIT_VERSION_PATCH  *\([0-9]*\).*$/\1/p' "$src/include/iaxkit/iaxkit.h")
[ "$(pkg-config --modversion iaxkit)" = "$major.$minor.$patch" ] ||
  { echo "iaxkit.pc has version $(pkg-config --modversion iaxkit)" >&2; exit 1; }
[ "$(pkg-config --variable=includedir iaxkit)" -ef "$stage/usr/include" ] ||
  { echo "iaxkit.pc points at $(pkg-config --variable=includedir iaxkit)" >&2; exit 1; }

example_helpers "$src" "$work/helpers"
build_examples_pkgconfig "$src" "$work/shared" shared
build_examples_pkgconfig "$src" "$work/static" static
IAXKIT_MAJOR=$major build_examples_cmake "$src" "$work/cmake" "$stage/usr"
for name in $(example_names "$src"); do
  LD_LIBRARY_PATH="$libdir" run_example "$name" "$work/shared"
  run_example "$name" "$work/static"
  LD_LIBRARY_PATH="$libdir" run_example "$name" "$work/cmake/build"
  run_example "$name" "$work/cmake/build" _static
done

# Uninstall leaves the stage as it was before the install: empty.
DESTDIR="$stage" cmake --build "$work/build" --target uninstall >/dev/null
left=$(find "$stage" -type f -o -type l)
[ -z "$left" ] || { echo "left after uninstall:" >&2; echo "$left" >&2; exit 1; }
echo "staged install test passed"
