"""Shared fixtures: the library, iaxphone, a WAV file and answering peers.

IAXKIT_LIBRARY names the library to test (the build's); IAXPHONE the
iaxphone binary (tests that need it skip without it).
"""

import array
import math
import os
import select
import shutil
import socket
import subprocess
import threading
import time
import wave

import pytest

import iaxkit

DEADLINE = 10  # seconds any one exchange may take before a test fails


@pytest.fixture
def phone():
    with iaxkit.Phone() as p:
        yield p


@pytest.fixture(scope="session")
def tone_wav(tmp_path_factory):
    """One second of 440 Hz at 8 kHz, 16-bit mono."""
    path = tmp_path_factory.mktemp("audio") / "tone.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(array.array(
            "h", (int(8000 * math.sin(2 * math.pi * 440 * i / 8000)) for i in range(8000))).tobytes())
    return path


def iaxphone_path():
    path = os.environ.get("IAXPHONE") or shutil.which("iaxphone")
    return path if path and os.access(path, os.X_OK) else None


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_iaxphone_answer(*extra):
    """``iaxphone answer`` on a free loopback port: (process, port). A port
    taken between the probe and the bind makes iaxphone fail at once; the
    next try takes another."""
    exe = iaxphone_path()
    if exe is None:
        pytest.skip("iaxphone not built (set IAXPHONE)")
    said = ""
    for _ in range(5):
        port = free_udp_port()
        p = subprocess.Popen([exe, "answer", "--bind", "127.0.0.1", "-p", str(port), *extra],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([p.stderr], [], [], DEADLINE)
        said = p.stderr.readline() if ready else "(nothing)"
        if "waiting for calls" in said:
            # Keep the pipe from filling while it runs.
            threading.Thread(target=p.stderr.read, daemon=True).start()
            return p, port
        p.kill()
        p.wait()
        p.stderr.close()
    raise RuntimeError(f"iaxphone answer did not start: {said}")


def stop(p):
    p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


@pytest.fixture
def iaxphone_answer():
    """An echoing ``iaxphone answer``: yields its port."""
    p, port = start_iaxphone_answer("--echo")
    try:
        yield port
    finally:
        stop(p)


def wait_until(predicate, timeout=DEADLINE, step=0.02):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def pytest_configure(config):
    config.addinivalue_line("markers", "locust: runs Locust (master and workers)")
    config.addinivalue_line("markers", "browser: loads a page in headless Chromium")
