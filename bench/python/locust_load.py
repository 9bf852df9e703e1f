"""Locust figures on loopback, against `iaxphone answer --echo`:

- held: one worker holding USERS calls (default 200) with voice both ways
  (G.711 from a WAV file, echoed back): the worker's CPU in a steady window,
  as a share of one core, and the voice frames each call received;
- rate: calls placed back to back (hung up at the answer) by USERS users on
  1 and on 2 workers: calls per second reached.

    IAXKIT_LIBRARY=build/libiaxkit.so.0 PYTHONPATH=python/src \\
        python3 bench/python/locust_load.py [BUILD] [held|rate|all]

Locust and the workers run under Debian's python3 (python3-locust).
"""

import array
import csv
import math
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PYTHON = os.environ.get("LOCUST_PYTHON", "/usr/bin/python3")
TICK = os.sysconf("SC_CLK_TCK")


def free_port(kind=socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def tone(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(array.array(
            "h", (int(6000 * math.sin(2 * math.pi * 440 * i / 8000)) for i in range(8000))).tobytes())


class Run:
    def __init__(self, build, work):
        self.build, self.work = build, work
        self.procs = []
        self.port = free_port()
        exe = os.path.join(build, "tools", "iaxphone", "iaxphone")
        self.answer = subprocess.Popen([exe, "answer", "--bind", "127.0.0.1", "-p", str(self.port),
                                        "--echo", "--max-concurrent", "5000", "-q"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.procs.append(self.answer)
        time.sleep(0.5)

    def locust(self, name, env, *args):
        log = open(os.path.join(self.work, name + ".log"), "w")
        p = subprocess.Popen([PYTHON, "-m", "locust", "-f", os.path.join(HERE, "locustfile_bench.py"),
                              "--iax-bind", "127.0.0.1", "--host", f"127.0.0.1:{self.port}", *args],
                             env=dict(os.environ, **env), stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, cwd=self.work)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def rows(path):
    with open(path, newline="") as f:
        return {r["Name"]: r for r in csv.DictReader(f) if r["Type"] == "IAX2"}


def held(build, users):
    work = tempfile.mkdtemp(prefix="iaxkit-bench-")
    audio = os.path.join(work, "tone.wav")
    tone(audio)
    run = Run(build, work)
    try:
        bind = free_port(socket.SOCK_STREAM)
        # Calls of 30 s, all up from the end of the spawn (4 s) to 30 s.
        env = {"BENCH_HOLD": "30", "BENCH_AUDIO": audio}
        master = run.locust("master", env, "--master", "--headless", "--expect-workers", "1",
                            "-u", str(users), "-r", "50", "-t", "40s", "--stop-timeout", "5",
                            "--csv", "held", "--master-bind-host", "127.0.0.1",
                            "--master-bind-port", str(bind))
        worker = run.locust("worker", env, "--worker", "--master-host", "127.0.0.1",
                            "--master-port", str(bind), "--stop-timeout", "5")
        time.sleep(8)  # spawned (50 a second) and settled
        c0, t0 = cpu_seconds(worker.pid), time.monotonic()
        time.sleep(20)
        c1, t1 = cpu_seconds(worker.pid), time.monotonic()
        print(f"held: worker CPU {100 * (c1 - c0) / (t1 - t0):.1f}% of one core", flush=True)
        master.wait(90)
        r = rows(os.path.join(work, "held_stats.csv"))
        calls = int(r["call"]["Request Count"])
        fails = int(r["call"]["Failure Count"]) + int(r["setup"]["Failure Count"])
        got = float(r["call"]["Average Content Size"]) / 160
        print(f"held: {users} calls of 30 s on one worker, voice both ways: {calls} calls ended, "
              f"{fails} failed, {got:.0f} voice frames received per call ({got / 50:.1f} s)")
    finally:
        run.close()


def rate(build, users, workers):
    work = tempfile.mkdtemp(prefix="iaxkit-bench-")
    run = Run(build, work)
    try:
        bind = free_port(socket.SOCK_STREAM)
        env = {"BENCH_HOLD": "0"}
        master = run.locust("master", env, "--master", "--headless", "--expect-workers",
                            str(workers), "-u", str(users), "-r", str(users), "-t", "20s",
                            "--stop-timeout", "5", "--csv", "rate", "--master-bind-host",
                            "127.0.0.1", "--master-bind-port", str(bind))
        ws = [run.locust(f"worker{i}", env, "--worker", "--master-host", "127.0.0.1",
                         "--master-port", str(bind), "--stop-timeout", "5")
              for i in range(workers)]
        time.sleep(3)
        c0 = [cpu_seconds(w.pid) for w in ws]
        t0 = time.monotonic()
        time.sleep(15)
        c1 = [cpu_seconds(w.pid) for w in ws]
        t1 = time.monotonic()
        master.wait(60)
        r = rows(os.path.join(work, "rate_stats.csv"))
        cpu = ", ".join(f"{100 * (b - a) / (t1 - t0):.0f}%" for a, b in zip(c0, c1))
        print(f"rate: {users} users on {workers} worker(s): {float(r['call']['Requests/s']):.0f} "
              f"calls/s, set-up median {r['setup']['50%']} ms, {r['call']['Failure Count']} "
              f"failed; worker CPU {cpu} of one core")
    finally:
        run.close()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    what = sys.argv[2] if len(sys.argv) > 2 else "all"
    users = int(os.environ.get("USERS", "200"))
    if what in ("held", "all"):
        held(build, users)
    if what in ("rate", "all"):
        for workers in (1, 2):
            rate(build, users, workers)


if __name__ == "__main__":
    main()
