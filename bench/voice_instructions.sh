#!/bin/sh
# Instructions per voice frame on the in-memory voice path, from callgrind:
# the whole frame, the test's own share (its send and receive hooks, the
# stepped clock and the benchmark loop) and what is left for the library.
#   bench/voice_instructions.sh build/bench/bench_engine_voice_path [0|1]
# The argument picks the jitter buffer off (0, default) or on (1).
set -eu
bench=$1
jb=${2:-0}
frames=10000
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*one_frame*' \
  "$bench" --benchmark_filter="BM_VoicePathCounted/$jb" >/dev/null 2>&1
# Each function's inclusive count, once: the summary lines that name the
# object file (the source annotation and the call lines are left out). The
# benchmark's own loop (one_frame's self cost, the stepped clock included)
# counts with the test network.
self=$(callgrind_annotate --auto=no --threshold=100 "$out" 2>/dev/null |
  awk '/\]$/ && /one_frame/ { gsub(",", "", $1); s += $1 } END { print s + 0 }')
callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$out" 2>/dev/null |
  awk -v n=$frames -v self="$self" '
  function num(s) { gsub(",", "", s); return s + 0 }
  /PROGRAM TOTALS/ { total = num($1) }
  /\]$/ && /caller_send|library_send|loop_recv|read_clock/ && !/one_frame/ { net += num($1) }
  END {
    net += self
    printf "per frame: %.0f instructions, test network and loop %.0f, library %.0f\n",
      total / n, net / n, (total - net) / n
  }'
