"""pytest fixtures for iaxkit (registered through the ``pytest11`` entry point).

``iax_answerer``: an answering endpoint (``python -m iaxkit.answerer``) in a
subprocess on a free loopback port. It answers, echoes voice, collects the
DTMF digits and texts each call brings and reports every call that ended::

    def test_digits(iax_answerer):
        with iaxkit.Phone() as phone:
            call = phone.call(iax_answerer.dial("200"))
            call.wait("answer", timeout=5)
            call.send_dtmf("42")
            call.hangup()
        assert iax_answerer.next_report(timeout=5)["digits"] == "42"
"""

import json
import os
import queue
import subprocess
import sys
import threading

import pytest


class Answerer:
    """A running ``iaxkit.answerer``: ``host``, ``port``, ``dial(number)``,
    and ``next_report(timeout)`` for the calls that ended, in order."""

    def __init__(self, args=(), host="127.0.0.1", start_timeout=10):
        self.host = host
        cmd = [sys.executable, "-m", "iaxkit.answerer", "--host", host, *args]
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        text=True, env=dict(os.environ))
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            first = self._lines.get(timeout=start_timeout)
        except queue.Empty:
            self.close()
            raise RuntimeError("iaxkit answerer did not start") from None
        if first is None:
            self.close()
            raise RuntimeError(f"iaxkit answerer exited ({self.process.wait()})")
        self.port = first["port"]

    def _read(self):
        for line in self.process.stdout:
            try:
                self._lines.put(json.loads(line))
            except ValueError:
                continue
        self._lines.put(None)

    def dial(self, number="s"):
        """The dial string that reaches the answerer."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}/{number}"

    def next_report(self, timeout=10):
        """The report of the next call that ended: called and calling
        number, codec, "digits", "texts", "ended", frames received and sent."""
        try:
            item = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no call ended at the answerer within {timeout} s") from None
        if item is None:
            raise RuntimeError("the answerer exited")
        return item

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()


@pytest.fixture
def iax_answerer():
    """An answering endpoint on a free 127.0.0.1 port (echo, DTMF and text
    collection), stopped after the test."""
    a = Answerer()
    try:
        yield a
    finally:
        a.close()
