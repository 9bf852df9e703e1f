"""The Locust integration for real: the example locustfile, a master and two
workers on loopback, calls to iaxphone answer, the CSV output and the web UI
in headless Chromium. Locust runs in subprocesses only: importing it here
would monkey-patch this process for gevent."""

import csv
import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import start_iaxphone_answer, stop
from iaxkit.answerer import Answerer

pytestmark = [
    pytest.mark.locust,
    pytest.mark.skipif(importlib.util.find_spec("locust") is None,
                       reason="locust not installed (Debian: python3-locust)"),
]

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCUSTFILE = os.path.join(ROOT, "examples", "python", "locustfile.py")
RUN_DEADLINE = 90


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Processes:
    """Locust processes of one test, ended with it."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.procs = []

    def locust(self, name, *args, hold="1"):
        env = dict(os.environ, IAX_HOLD=hold, PYTHONUNBUFFERED="1")
        log = open(self.tmp / f"{name}.log", "w")
        p = subprocess.Popen([sys.executable, "-m", "locust", "-f", LOCUSTFILE, "--iax-bind",
                              "127.0.0.1", "--loglevel", "INFO", *args],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             env=env, cwd=self.tmp)
        self.procs.append((p, log))
        return p

    def log(self, name):
        return (self.tmp / f"{name}.log").read_text()

    def close(self):
        for p, log in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p, log in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            log.close()


@pytest.fixture
def procs(tmp_path):
    p = Processes(tmp_path)
    try:
        yield p
    finally:
        p.close()


@pytest.fixture
def answer_port():
    p, port = start_iaxphone_answer("--echo", "--max-concurrent", "500")
    try:
        yield port
    finally:
        stop(p)


def iax2_rows(path):
    with open(path, newline="") as f:
        return {row["Name"]: row for row in csv.DictReader(f) if row["Type"] == "IAX2"}


def test_master_and_two_workers_place_calls_without_failures(procs, answer_port, tmp_path):
    bind = free_tcp_port()
    master = procs.locust("master", "--master", "--headless", "--expect-workers", "2",
                          "-u", "6", "-r", "6", "-t", "4s", "--stop-timeout", "10",
                          "--csv", "run", "--master-bind-host", "127.0.0.1",
                          "--master-bind-port", str(bind), "--host", f"127.0.0.1:{answer_port}")
    for n in (1, 2):
        procs.locust(f"worker{n}", "--worker", "--master-host", "127.0.0.1",
                     "--master-port", str(bind), "--stop-timeout", "10")
    assert master.wait(RUN_DEADLINE) == 0, procs.log("master")
    rows = iax2_rows(tmp_path / "run_stats.csv")
    assert set(rows) == {"setup", "call"}
    for row in rows.values():
        assert int(row["Request Count"]) >= 6 and int(row["Failure Count"]) == 0
    # The calls carried audio: voice bytes received come back as each call's length.
    assert float(rows["call"]["Average Content Size"]) > 4000
    text = procs.log("master") + procs.log("worker1") + procs.log("worker2")
    assert "pre 2.0" not in text


def test_refused_calls_are_failures(procs, tmp_path):
    target = Answerer(["--reject", "No such number"])
    try:
        # The run is long enough for a call to be refused on a loaded machine:
        # with no request at all there is no row to judge.
        run = procs.locust("alone", "--headless", "-u", "2", "-r", "2", "-t", "5s",
                           "--stop-timeout", "5", "--csv", "alone",
                           "--host", f"127.0.0.1:{target.port}")
        assert run.wait(RUN_DEADLINE) == 1  # Locust's exit status when a request failed
    finally:
        target.close()
    rows = iax2_rows(tmp_path / "alone_stats.csv")
    assert int(rows["setup"]["Failure Count"]) == int(rows["setup"]["Request Count"]) > 0
    with open(tmp_path / "alone_failures.csv", newline="") as f:
        errors = {row["Error"] for row in csv.DictReader(f)}
    assert any("reject: No such number" in e for e in errors), errors


def test_what_each_call_reports():
    """Each way a call goes, and the requests it fires: ("setup" and "call",
    with the failure text or None)."""
    targets = [Answerer(), Answerer(["--reject", "No such number"]), Answerer(["--silent"])]
    try:
        out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__),
                                                           "locust_reporting.py")]
                             + [t.dial("1") for t in targets],
                             capture_output=True, text=True, timeout=RUN_DEADLINE)
    finally:
        for t in targets:
            t.close()
    assert out.returncode == 0, out.stderr
    got = {k: [tuple(x) for x in v] for k, v in json.loads(out.stdout).items()}
    assert got == {
        "answered": [("setup", None), ("call", None)],
        "rejected": [("setup", "reject: No such number"), ("call", "reject: No such number")],
        "stopped_in_setup": [],
        "killed_in_setup": [],
        "given_up": [("setup", "ended before the answer (hangup)"),
                     ("call", "ended before the answer (hangup)")],
        "no_voice_back": [("setup", None), ("call", "lost audio: no voice received")],
        "after_a_fault": [("call", None), ("setup", None), ("call", None)],
    }
    assert "ZeroDivisionError" in out.stderr  # the fault was logged, not lost


def chromium_command(tmp_path, *args):
    exe = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if exe is None:
        pytest.skip("chromium not installed (Debian: chromium)")
    profile = tmp_path / "chromium-profile"
    profile.mkdir()
    cmd = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           f"--user-data-dir={profile}"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.append("--no-sandbox")  # Chromium will not start as root without it
    return cmd + list(args)


@pytest.mark.browser
def test_web_ui_shows_the_iax2_rows(procs, answer_port, tmp_path):
    web, bind = free_tcp_port(), free_tcp_port()
    procs.locust("master", "--master", "--autostart", "--expect-workers", "2", "-u", "4",
                 "-r", "4", "--web-host", "127.0.0.1", "--web-port", str(web),
                 "--master-bind-host", "127.0.0.1", "--master-bind-port", str(bind),
                 "--host", f"127.0.0.1:{answer_port}")
    for n in (1, 2):
        procs.locust(f"worker{n}", "--worker", "--master-host", "127.0.0.1",
                     "--master-port", str(bind))
    url = f"http://127.0.0.1:{web}/"
    deadline = time.monotonic() + RUN_DEADLINE
    names = set()
    while names != {"setup", "call"}:
        assert time.monotonic() < deadline, procs.log("master")
        try:
            with urllib.request.urlopen(url + "stats/requests", timeout=5) as r:
                stats = json.load(r)
            names = {s["name"] for s in stats["stats"] if s["method"] == "IAX2"}
            workers = len(stats.get("workers", []))
        except OSError:
            pass
        time.sleep(0.2)
    assert workers == 2
    shot = tmp_path / "locust-ui.png"
    chrome = chromium_command(tmp_path, "--virtual-time-budget=5000", "--window-size=1400,900")
    subprocess.run(chrome + [f"--screenshot={shot}", url], timeout=RUN_DEADLINE,
                   capture_output=True, check=True)
    assert shot.stat().st_size > 0
    dom = subprocess.run(chrome + ["--dump-dom", url], timeout=RUN_DEADLINE, capture_output=True,
                         text=True, check=True).stdout
    table = dom[dom.index('id="stats"'):]
    table = table[:table.index("</table>")]
    assert "IAX2" in table and ">setup<" in table and ">call<" in table, table
    if os.environ.get("IAXKIT_KEEP_SCREENSHOT"):
        shutil.copy(shot, os.environ["IAXKIT_KEEP_SCREENSHOT"])
