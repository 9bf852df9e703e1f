#!/bin/sh
# Instructions to encode and decode one frame, per iaxphone codec, from
# callgrind over BM_CodecCounted (a fixed number of frames each).
#   bench/codec_instructions.sh build/bench/bench_iaxphone_codecs
set -eu
bench=$1
frames=1000
out=$(mktemp)
trap 'rm -f "$out"' EXIT
i=0
while name=$("$bench" --benchmark_list_tests | grep "^BM_CodecCounted/$i/" | head -n1) && [ -n "$name" ]; do
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*code_one_frame*' \
    "$bench" --benchmark_filter="^BM_CodecCounted/$i/" >/dev/null 2>&1
  label=$("$bench" --benchmark_filter="^BM_CodecCounted/$i/" 2>/dev/null | awk '/BM_CodecCounted/ {print $NF}')
  callgrind_annotate "$out" 2>/dev/null | awk -v n=$frames -v l="$label" '
    /PROGRAM TOTALS/ { gsub(",", "", $1); printf "%-6s %8.0f instructions a frame\n", l, $1 / n }'
  i=$((i + 1))
done
