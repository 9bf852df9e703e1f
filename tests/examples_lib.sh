# Shared by the install tests: builds every example under examples/ against
# an installed iaxkit and runs it the way the suite checks it. Source it, then
# call the functions; each fails the calling script on the first error.

# example_names SRC: the examples, one name a line.
example_names() {
  local f
  for f in "$1"/examples/*.c; do basename "$f" .c; done
}

# run_example NAME DIR [SUFFIX]: runs the example NAME, built as
# DIR/NAME$SUFFIX.
run_example() {
  local name=$1 dir=$2 suffix=${3:-}
  case $name in
    *) "$dir/$name$suffix" --selftest ;;
  esac
}

# build_examples_pkgconfig SRC OUT [shared|static] [extra cc flags...]:
# compiles every example as C99 through pkg-config into OUT. The static
# form links libiaxkit.a, and the program must then not need the shared
# library.
build_examples_pkgconfig() {
  local src=$1 out=$2 kind=$3
  shift 3
  local name libs
  mkdir -p "$out"
  if [ "$kind" = static ]; then
    libs=$(pkg-config --static --libs iaxkit | sed 's/-liaxkit\b/-l:libiaxkit.a/')
  else
    libs=$(pkg-config --libs iaxkit)
  fi
  for name in $(example_names "$src"); do
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Wextra -Werror -pedantic "$@" $(pkg-config --cflags iaxkit) \
      "$src/examples/$name.c" -o "$out/$name" $libs
    if [ "$kind" = static ] && readelf -d "$out/$name" | grep -q 'libiaxkit\.so'; then
      echo "$name linked statically still needs libiaxkit.so" >&2
      return 1
    fi
  done
}

# build_examples_cmake SRC OUT PREFIX [extra C flags]: builds every example
# through find_package(iaxkit), against the shared library and against the
# static archive, in one consumer project under OUT.
build_examples_cmake() {
  local src=$1 out=$2 prefix=$3 cflags=${4:-}
  mkdir -p "$out/project"
  cat > "$out/project/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(consumer C)
# The package version file accepts the same major version only.
find_package(iaxkit 99 QUIET)
if(iaxkit_FOUND)
  message(FATAL_ERROR "iaxkit 99 was accepted")
endif()
find_package(iaxkit ${IAXKIT_MAJOR:-0}.0 REQUIRED)
file(GLOB examples "$src/examples/*.c")
foreach(example IN LISTS examples)
  get_filename_component(name \${example} NAME_WE)
  add_executable(\${name} \${example})
  target_link_libraries(\${name} PRIVATE iaxkit::iaxkit)
  add_executable(\${name}_static \${example})
  target_link_libraries(\${name}_static PRIVATE iaxkit::iaxkit_static)
endforeach()
CM
  cmake -S "$out/project" -B "$out/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$cflags" >/dev/null
  cmake --build "$out/build" -j 4 >/dev/null
}
