"""An answering endpoint: ``python -m iaxkit.answerer``.

It answers every call, sends each voice frame back (echo), collects the
DTMF digits and texts the caller sends, and prints one JSON line a call when
it ends. The first line it prints is ``{"port": N}``, once it listens. The
pytest fixture ``iax_answerer`` runs it in a subprocess; it is as useful by
hand as a target for scripts, and ``Answerer`` runs and reads one from a
program.
"""

import argparse
import json
import os
import queue
import subprocess
import sys
import threading
from ._phone import Phone


def _report(out, call, texts, digits, how):
    st = call.stats()
    out.write(json.dumps({
        "called_number": call.called_number, "calling_number": call.calling_number,
        "calling_name": call.calling_name, "username": call.username, "codec": call.codec,
        "digits": "".join(digits), "texts": texts, "ended": how,
        "frames_received": st["frames_received"], "frames_sent": st["frames_sent"],
    }) + "\n")
    out.flush()


def serve(phone, args, out):
    """Answers calls until ``--max-calls`` calls ended (or forever)."""
    live = {}  # call -> (texts, digits)
    ended = 0
    while args.max_calls is None or ended < args.max_calls:
        for ev in phone.events(0.5):
            call = ev.call
            if ev.kind == "new":
                if args.reject is not None:
                    call.reject(args.reject)
                    _report(out, call, [], [], "rejected")
                    ended += 1
                    continue
                live[call] = ([], [])
                if args.busy:
                    call.accept()
                    call.busy()
                    continue
                call.accept(args.codec)
                call.ring()
                call.answer()
                call.echo(not args.silent)
                if args.send_dtmf:
                    call.send_dtmf(args.send_dtmf)
                if args.send_text:
                    call.send_text(args.send_text)
            elif call in live:
                texts, digits = live[call]
                if ev.kind == "dtmf":
                    digits.append(ev.digit)
                elif ev.kind == "text":
                    texts.append(ev.text)
                    if ev.text == "hangup":
                        call.hangup("Asked to")
                # Reported with its last event: a digit queued behind the
                # voice before it comes out just before the HANGUP.
                if call.ended is not None and not any(e.call is call for e in phone._raw or ()):
                    del live[call]
                    _report(out, call, texts, digits, call.ended.kind)
                    ended += 1
        # A call the caller's HANGUP ended is reported by the loop above;
        # one this side hung up ends here. A call whose last events (a
        # digit, its HANGUP) are still queued is left to the loop above, or
        # they would be lost.
        queued = {e.call for e in phone._raw or ()}
        for call in [c for c in live if c.ended is not None and c not in queued]:
            texts, digits = live.pop(call)
            _report(out, call, texts, digits, call.ended.kind)
            ended += 1
    return 0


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


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python -m iaxkit.answerer", description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1", help="local address (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=0, help="UDP port (default: any free port)")
    ap.add_argument("--codec", default=None, help="accept in this codec (default: the caller's)")
    ap.add_argument("--max-calls", type=int, default=None, help="exit after N calls")
    ap.add_argument("--reject", default=None, metavar="CAUSE", help="reject every call")
    ap.add_argument("--busy", action="store_true", help="answer every call with busy")
    ap.add_argument("--silent", action="store_true", help="answer but send no voice back")
    ap.add_argument("--send-dtmf", default="", help="DTMF digits to send after answering")
    ap.add_argument("--send-text", default="", help="a text to send after answering")
    ap.add_argument("--jitter", default="fixed", choices=("fixed", "adaptive", "off"))
    ap.add_argument("--calltoken", default="off", choices=("off", "offered", "required"),
                    help="call tokens callers must show (default off)")
    args = ap.parse_args(argv)
    out = sys.stdout
    with Phone(port=args.port, host=args.host, jitter=args.jitter) as phone:
        phone.set_calltoken_policy(args.calltoken)
        out.write(json.dumps({"port": phone.port}) + "\n")
        out.flush()
        try:
            return serve(phone, args, out)
        except KeyboardInterrupt:
            return 130


if __name__ == "__main__":
    sys.exit(main())
