#!/bin/sh
# The cost table in one run: every row of bench_cost_table natively (wall
# time per operation, the library's allocations per operation) and under
# callgrind (instructions per operation, the in-memory ring's hooks and the
# stepped clock taken out), then `iaxphone load` against `iaxphone answer`
# for the CPU per call-second (bench/iaxphone_load.sh).
#   bench/cost_table.sh [BUILD...]         default build; several builds (a
#                                          before and an after) one by one
#   NO_LOAD=1 bench/cost_table.sh BUILD    without the iaxphone run
set -eu
HERE=$(dirname "$0")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Instructions per operation of one row: what callgrind collected inside
# cost_row_*, less the row's own loop (its self cost, the stepped clock's
# advance inlined there included), the ring's hooks and the clock (the test
# network).
instructions() { # ROW OPS
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect='*cost_row_*' \
        "$BIN" "$1" "$2" >/dev/null 2>&1
    self=$(callgrind_annotate --auto=no --threshold=100 "$out/cg" 2>/dev/null |
        awk '/cost_row_/ { gsub(",", "", $1); s += $1 } END { print s + 0 }')
    callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$out/cg" 2>/dev/null |
        awk -v n="$2" -v self="$self" '
        function num(s) { gsub(",", "", s); return s + 0 }
        /PROGRAM TOTALS/ { total = num($1) }
        /\]$/ && /caller_send|library_send|loop_recv|read_clock/ && !/cost_row_/ { net += num($1) }
        END { printf "%.0f", (total - net - self) / n }'
}

table() { # BUILD
BUILD=$1
BIN=$BUILD/bench/bench_cost_table
rows=
# A build without the benchmarks (an older tree, say) gives its load row only.
[ -x "$BIN" ] && rows=$("$BIN" 2>&1 | sed -n 's/^rows: *//p')
echo "== $BUILD ($(git -C "$BUILD" rev-parse --short HEAD 2>/dev/null || echo '?'))"
printf '%-12s %12s %12s %10s %10s  %s\n' row instructions ns allocs frees other
for row in $rows; do
    native=$("$BIN" "$row")
    case $row in
    scale_*) ir="-" ;; # a wall-time row: the cache misses are the figure
    memory_*) ir="-" ;;
    setup_*) ir=$(instructions "$row" "${row##*_}") ;;
    *) ir=$(instructions "$row" 20000) ;;
    esac
    echo "$native" | awk -v row="$row" -v ir="$ir" '{
        for (i = 1; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
        other = ""
        for (k in f) if (k !~ /^(row|ops|ns_per_op|allocs_per_op|frees_per_op)$/) other = other k "=" f[k] " "
        printf "%-12s %12s %12s %10s %10s  %s\n", row, ir, f["ns_per_op"], f["allocs_per_op"],
            f["frees_per_op"], other
    }'
done
if [ "${NO_LOAD:-0}" != 1 ] && [ -x "$BUILD/tools/iaxphone/iaxphone" ]; then
    echo "iaxphone load, 500 calls, 50/s, 200 at once, 10 s:"
    "$HERE/iaxphone_load.sh" "$BUILD" 500 50 200 10 | grep -E "ms per call-second|calls:|loss|set-up"
fi
}

[ $# -gt 0 ] || set -- build
for build in "$@"; do
    table "$build"
done
