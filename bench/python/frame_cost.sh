#!/bin/sh
# Python overhead per voice frame against the C path: the same self-call
# over loopback (voice_frame_cost.py and voice_frame_cost.c), CPU time per
# frame sent and received, and callgrind instructions per frame (the
# difference of two run lengths, so that start-up and call set-up cancel).
#   bench/python/frame_cost.sh [BUILD] [FRAMES]      defaults: build 20000
set -eu
BUILD=${1:-build}
FRAMES=${2:-20000}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
LIB=$(cd "$BUILD" && pwd)/libiaxkit.so.0
# The interpreter itself, not a wrapper script (valgrind would count the wrapper).
PY=$(${PYTHON:-python3} -c "import sys; print(sys.executable)")
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
cc -O2 -std=c99 -D_POSIX_C_SOURCE=200809L -I"$SRC/include" "$HERE/voice_frame_cost.c" \
    -o "$OUT/c_path" "$LIB" -Wl,-rpath,"$(dirname "$LIB")"
export IAXKIT_LIBRARY="$LIB" PYTHONPATH="$SRC/python/src${PYTHONPATH:+:$PYTHONPATH}"
for i in 1 2 3; do
    "$OUT/c_path" "$FRAMES"
    "$PY" "$HERE/voice_frame_cost.py" "$FRAMES"
done
instructions() { # NAME FRAMES COMMAND...
    name=$1 n=$2
    shift 2
    valgrind --tool=callgrind --callgrind-out-file="$OUT/$name-$n.cg" "$@" "$n" >/dev/null 2>&1
    callgrind_annotate "$OUT/$name-$n.cg" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
}
for name in c python; do
    if [ $name = c ]; then set -- "$OUT/c_path"; else set -- "$PY" "$HERE/voice_frame_cost.py"; fi
    a=$(instructions $name 2000 "$@")
    b=$(instructions $name 4000 "$@")
    echo "$name: $(( (b - a) / 2000 )) instructions per frame sent and received (callgrind)"
done
