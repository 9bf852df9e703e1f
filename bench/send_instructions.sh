#!/bin/sh
# Instructions per frame on the send path, from callgrind: a mini voice frame
# and a reliable full frame (with its retained copy freed again), each the
# difference between a run of 12000 and one of 2000 frames, so that the
# set-up and the benchmark library's own work cancel out.
#   bench/send_instructions.sh build/bench/bench_engine_send
set -eu
bench=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
total() {
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$bench" --benchmark_filter="^$1Counted/$2/" >/dev/null 2>&1
  callgrind_annotate --auto=no "$out" 2>/dev/null |
    awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
}
for b in BM_SendMiniVoice BM_SendReliableFull; do
  small=$(total $b 2000)
  large=$(total $b 12000)
  echo "$b: $(( (large - small) / 10000 )) instructions per frame"
done
