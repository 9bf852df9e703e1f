#!/bin/sh
# One `iaxphone load` against one `iaxphone answer` on loopback: set-up time
# percentiles, failed calls, and the CPU each process spent per call-second.
#
#   bench/iaxphone_load.sh [BUILD] [CALLS RATE CONCURRENT DURATION]
#       defaults: build 3000 100 1000 10
#   CALLGRIND=1 bench/iaxphone_load.sh [BUILD] [CALLS RATE CONCURRENT DURATION]
#       both processes under callgrind (defaults 6 2 2 3: valgrind runs some
#       50 times slower, and the calls must still keep their 20 ms clock);
#       prints the instructions each process executed per call-second.
#   SYSCALLS=1 bench/iaxphone_load.sh ...
#       counts each process's system calls with perf's tracepoints (Debian:
#       linux-perf; they cost little, where strace would slow the calls off
#       their clock) and prints them per call-second: all, and the send,
#       receive and poll ones by name (the CPU figures then include perf's).
#   ARGS=--trunk LOAD_ARGS="--codec gsm" bench/iaxphone_load.sh ...
#       passes ARGS to both processes and LOAD_ARGS to load alone; the
#       datagrams load sent a second are printed beside the calls.
set -eu
ARGS=${ARGS:-}
LOAD_ARGS=${LOAD_ARGS:-}
BUILD=${1:-build}
BIN=$BUILD/tools/iaxphone/iaxphone
if [ "${CALLGRIND:-0}" = 1 ]; then
    CALLS=${2:-6} RATE=${3:-2} CONC=${4:-2} DUR=${5:-3}
else
    CALLS=${2:-3000} RATE=${3:-100} CONC=${4:-1000} DUR=${5:-10}
fi
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
# A free loopback port, chosen by the kernel.
PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

run() { # NAME COMMAND...
    name=$1
    shift
    if [ "${CALLGRIND:-0}" = 1 ]; then
        exec valgrind --tool=callgrind --callgrind-out-file="$OUT/$name.cg" "$@"
    elif [ "${SYSCALLS:-0}" = 1 ]; then
        exec /usr/bin/time -f "%U %S" -o "$OUT/$name.time" perf stat -x, -o "$OUT/$name.perf" \
            -e raw_syscalls:sys_enter,syscalls:sys_enter_sendto,syscalls:sys_enter_sendmmsg \
            -e syscalls:sys_enter_recvfrom,syscalls:sys_enter_recvmsg,syscalls:sys_enter_poll "$@"
    else
        exec /usr/bin/time -f "%U %S" -o "$OUT/$name.time" "$@"
    fi
}

# The answering side takes more at once than load places: a line frees
# only when the hang-up has come through, a moment after load counts it free.
(run answer "$BIN" answer --bind 127.0.0.1 --port "$PORT" --max-concurrent "$((CONC * 2))" \
    --max-calls "$CALLS" --timeout 60 --json -q $ARGS >"$OUT/answer.jsonl" \
    2>"$OUT/answer.err") &
ANSWER=$!
sleep 1
set +e
(run load "$BIN" load "127.0.0.1:$PORT/100" --calls "$CALLS" --rate "$RATE" --concurrent "$CONC" \
    --duration "$DUR" --json $ARGS $LOAD_ARGS >"$OUT/load.json" 2>"$OUT/load.err")
LOAD_RC=$?
# The answering side ends by itself once every call reached it and ended;
# when some never did, it is stopped (SIGTERM: it hangs up and reports).
for _ in $(seq 30); do
    kill -0 "$ANSWER" 2>/dev/null || break
    sleep 1
done
if kill -0 "$ANSWER" 2>/dev/null; then
    kill -TERM "$(pgrep -P "$ANSWER")" 2>/dev/null || true
fi
wait "$ANSWER"
ANSWER_RC=$?
set -e

python3 - "$OUT" "$LOAD_RC" "$ANSWER_RC" "${CALLGRIND:-0}" <<'PY'
import json, os, re, sys
out, load_rc, answer_rc, callgrind = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
r = json.load(open(os.path.join(out, "load.json")))
calls = [json.loads(l) for l in open(os.path.join(out, "answer.jsonl")) if l.strip()]
answer_call_s = sum(c["duration_s"] for c in calls)
c, s = r["calls"], r["setup_ms"]
print(f"asked: {r['asked']}")
print(f"load exit {load_rc}, answer exit {answer_rc}; wall {r['wall_s']:.1f} s")
print(f"calls: attempted {c['attempted']} answered {c['answered']} completed {c['completed']} "
      f"failed {c['failed']} (rejected {c['rejected']}, timed out {c['timed_out']}); "
      f"answer saw {len(calls)}, {sum(1 for x in calls if x['result'] == 'completed')} completed")
print(f"set-up ms: p50 {s['p50']:.0f} p95 {s['p95']:.0f} p99 {s['p99']:.0f} max {s['max']:.0f}")
print(f"loss %: p50 {r['loss_pct']['p50']:.2f} max {r['loss_pct']['max']:.2f}; "
      f"jitter p95 {r['jitter_ms']['p95']:.0f} ms")
d = r.get("datagrams")
if d:
    print(f"load sent {d['sent']} datagrams ({d['sent_per_s']:.0f} a second over the run), "
          f"{d['media_sent']} of them media ({d['media_sent_per_s']:.0f} a second), "
          f"received {d['received']}" +
          (f"; trunk: {r['trunk']['datagrams_sent']} sent, {r['trunk']['datagrams_received']} "
           f"received" if "trunk" in r else ""))
for name, call_s in (("load", r["call_s"]), ("answer", answer_call_s)):
    if callgrind:
        text = open(os.path.join(out, name + ".cg")).read()
        ir = int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1))
        print(f"{name}: {ir:,} instructions for {call_s:.0f} call-seconds, "
              f"{ir / call_s:,.0f} per call-second")
    else:
        user, system = map(float, open(os.path.join(out, name + ".time")).read().split()[-2:])
        print(f"{name}: cpu {user + system:.2f} s (user {user:.2f}, system {system:.2f}) for "
              f"{call_s:.0f} call-seconds, {1000 * (user + system) / call_s:.3f} ms per call-second")
        perf = os.path.join(out, name + ".perf")
        if os.path.exists(perf):
            counts = {}
            for line in open(perf):
                f = line.strip().split(",")
                if len(f) > 2 and f[0].isdigit():
                    counts[f[2].split(":")[-1].replace("sys_enter_", "")] = int(f[0])
            named = ", ".join(f"{k} {v / call_s:.2f}" for k, v in counts.items()
                              if k != "sys_enter" and v)
            print(f"{name}: {counts.get('sys_enter', 0) / call_s:.1f} system calls per "
                  f"call-second ({named})")
PY
