# Shared by the install tests: builds every example under examples/ against
# an installed iaxkit and runs it the way the suite checks it. Source it, then
# call the functions; each fails the calling script on the first error.

# example_names SRC: the examples, one name a line.
example_names() {
  local f
  for f in "$1"/examples/*.c; do basename "$f" .c; done
}

# make_wav FILE SECONDS: 16-bit mono 8000 Hz PCM, a 1 kHz square wave.
make_wav() {
  local file=$1 seconds=$2 bytes frame i
  bytes=$((seconds * 16000))
  le32() {
    printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"
    printf "\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 24 & 255)))"
  }
  {
    printf 'RIFF'; le32 $((36 + bytes)); printf 'WAVEfmt '; le32 16
    printf '\x01\x00\x01\x00'; le32 8000; le32 16000; printf '\x02\x00\x10\x00'
    printf 'data'; le32 "$bytes"
    frame='\x00\x20\x00\x20\x00\x20\x00\x20\x00\xe0\x00\xe0\x00\xe0\x00\xe0'
    for ((i = 0; i < bytes / 16; i++)); do printf "$frame"; done
  } >"$file"
}

# start_server OUT CMD...: starts CMD in the background with its output in
# OUT and waits (10 s at most) for its "listening on 127.0.0.1:PORT" line;
# sets SERVER_PORT and SERVER_PID (the caller waits for it).
start_server() {
  local out=$1 i
  shift
  SERVER_PORT=""
  : >"$out"
  timeout 30 "$@" >>"$out" 2>&1 &
  SERVER_PID=$!
  for ((i = 0; i < 200; i++)); do
    SERVER_PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
    [ -n "$SERVER_PORT" ] && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "server did not start: $*" >&2
  cat "$out" >&2
  return 1
}

# run_example NAME DIR [SUFFIX]: runs the example NAME, built as
# DIR/NAME$SUFFIX, the way the suite checks it. call_wav runs together
# with answer_poll, as its caller; register against tests/examples'
# fake registrar, which example_helpers builds into $EXAMPLE_HELPERS.
run_example() {
  local name=$1 dir=$2 suffix=${3:-} tmp
  tmp=$(mktemp -d)
  case $name in
    answer_poll)
      make_wav "$tmp/tone.wav" 1
      start_server "$tmp/answer.out" "$dir/answer_poll$suffix" --calls 1
      timeout 30 "$dir/call_wav$suffix" "127.0.0.1:$SERVER_PORT/200" "$tmp/tone.wav"
      wait "$SERVER_PID"
      # 50 frames of 160 bytes went over loopback; a loaded machine may
      # make the jitter buffer drop a late one or two, not more.
      awk '/^call 1 hung up: / { ok = $(NF - 1) >= 7200 } END { exit !ok }' "$tmp/answer.out" ||
        { echo "answer_poll did not receive the call:" >&2; cat "$tmp/answer.out" >&2; return 1; }
      ;;
    call_wav) ;;
    register)
      start_server "$tmp/registrar.out" "$EXAMPLE_HELPERS/fake_registrar" --grant 1
      timeout 30 "$dir/register$suffix" "127.0.0.1:$SERVER_PORT" alice secret --renewals 2
      wait "$SERVER_PID"
      grep -qx '3 registrations, 1 releases' "$tmp/registrar.out" ||
        { echo "register did not renew and release:" >&2; cat "$tmp/registrar.out" >&2; return 1; }
      ;;
    minimal) "$dir/$name$suffix" --selftest ;;
    *) "$dir/$name$suffix" ;;
  esac
  rm -rf "$tmp"
}

# example_helpers SRC OUT: builds the test programs the examples run
# against into OUT (needs only the headers, through pkg-config).
example_helpers() {
  mkdir -p "$2"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags iaxkit) \
    "$1/tests/examples/fake_registrar.c" -o "$2/fake_registrar"
  EXAMPLE_HELPERS=$2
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
    if [ "$kind" = static ] && readelf -d "$out/$name" | grep 'libiaxkit\.so' >/dev/null; then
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
