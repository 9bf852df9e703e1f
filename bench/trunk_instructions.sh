#!/bin/sh
# Instructions per received voice entry, from callgrind: a trunk datagram of
# K entries against K mini frames, for K 10 and 100 and payloads of 20, 33
# (GSM) and 160 (G.711) octets, each over 200 ticks; the mean over the
# payloads and the worst of them beside each form.
#   bench/trunk_instructions.sh build/bench/bench_engine_trunk_receive
set -eu
bench=$1
ticks=200
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for calls in 10 100; do
  for form in 0 1 2; do
    sum=0
    worst=0
    for payload in 20 33 160; do
      valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*receive_tick*' \
        "$bench" --benchmark_filter="BM_TrunkReceiveCounted/$calls/$payload/$form/" \
        >/dev/null 2>&1
      total=$(callgrind_annotate --auto=no "$out" 2>/dev/null |
        awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 + 0 }')
      per=$((total / (ticks * calls)))
      sum=$((sum + per))
      [ "$per" -gt "$worst" ] && worst=$per
    done
    case $form in 0) name="mini frames      " ;; 1) name="trunk, timestamps" ;; *) name="trunk, untimed   " ;; esac
    printf '%3d calls, %s: %6d instructions an entry (mean over payloads), worst %d\n' \
      "$calls" "$name" $((sum / 3)) "$worst"
  done
done
