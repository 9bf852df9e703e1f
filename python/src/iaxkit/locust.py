"""Locust integration: ``IaxUser``, a Locust user that places IAX2 calls.

    from locust import task
    from iaxkit.locust import IaxUser

    class Caller(IaxUser):
        @task
        def call(self):
            call = self.client.call(f"{self.host}/200")
            call.wait("answer", timeout=10)
            call.hold(5)
            call.hangup()

``self.client`` has the Phone interface. Every call it places is reported
to Locust as two requests of type "IAX2": "setup" (NEW to ANSWER) when the
far end answers or refuses, and "call" (the whole call, with the voice bytes
received as its length) when it ends. Rejection, busy, time-out and lost
audio are failures.

One Phone serves every user of a worker process, bound to ``--iax-bind``
(default 0.0.0.0) and ``--iax-port`` (default any). One greenlet pumps the
library: it sleeps on the socket and the library's next timer through
gevent's hub, so users waiting on their calls cost nothing while nothing
happens.
"""

import logging
import time

import gevent
import gevent.event
import greenlet
import locust
from locust import User, events

from ._phone import CallEnded, IaxError, Phone


class CallFailed(Exception):
    """How a call failed, as Locust reports it."""


# -- Locust's version ---------------------------------------------------------


def _mend_empty_version():
    """Debian's python3-locust 2.12.1 reports an empty version, and a master
    takes a worker's empty version for a pre-2.0 worker and refuses it, so
    distributed runs fail out of the box. Where the version is empty, this
    sets Locust's own fallback text "unknown" in the master and in every
    worker (all of them import this module through the locustfile), so they
    agree. A Locust that knows its version is left alone."""
    if getattr(locust, "__version__", None):
        return False
    from locust import runners

    locust.__version__ = "unknown"
    runners.__version__ = "unknown"
    return True


VERSION_MENDED = _mend_empty_version()


# -- the pump -------------------------------------------------------------------


class GeventDriver:
    """Pumps a Phone from one greenlet; waiters block only their greenlet."""

    def __init__(self, phone):
        self.phone = phone
        self.wake = gevent.event.Event()
        self.io = gevent.get_hub().loop.io(phone._sock.fileno(), 1)
        self.io.start(self.wake.set)
        self.greenlet = gevent.spawn(self._run)

    def _run(self):
        phone = self.phone
        while not phone._closed:
            self.wake.clear()
            try:
                phone._pump()
            except Exception:
                # Every user of the worker waits on this loop: a fault in
                # one event is logged and the loop goes on.
                logging.getLogger(__name__).exception("iaxkit: handling an event failed")
            self.wake.wait(phone._sleep_hint(time.monotonic()))

    def kick(self):
        self.wake.set()

    def wait(self, ready, timeout, target):
        if ready():
            return True
        deadline = None if timeout is None else time.monotonic() + timeout
        ev = gevent.event.Event()
        target._wakers.add(ev.set)
        try:
            while True:
                ev.clear()
                if ready():
                    return True
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                ev.wait(left)
        except greenlet.GreenletExit:
            # Locust kills a user that outlives the stop timeout: a call in
            # set-up then was never measured, and is not reported.
            target._cancelled = True
            raise
        finally:
            target._wakers.discard(ev.set)

    def close(self):
        self.io.stop()
        if self.greenlet is not gevent.getcurrent():
            self.greenlet.kill(block=False)


# -- the shared phone -------------------------------------------------------------

_phone = None


@events.init_command_line_parser.add_listener
def _options(parser):
    parser.add_argument("--iax-bind", default="0.0.0.0",
                        help="local address of the IAX2 socket of each worker (default 0.0.0.0)")
    parser.add_argument("--iax-port", type=int, default=0,
                        help="local UDP port of each worker (default: any free port)")
    parser.add_argument("--iax-jitter", default="fixed", choices=("fixed", "adaptive", "off"),
                        help="jitter buffer of the calls (default fixed)")


def shared_phone(environment):
    """The process's Phone, started by its first user."""
    global _phone
    if _phone is None or _phone._closed:
        opts = environment.parsed_options
        host = getattr(opts, "iax_bind", "0.0.0.0") if opts else "0.0.0.0"
        port = getattr(opts, "iax_port", 0) if opts else 0
        jitter = getattr(opts, "iax_jitter", "fixed") if opts else "fixed"
        _phone = Phone(port=port, host=host, jitter=jitter, _driver=GeventDriver)
    return _phone


@events.test_stop.add_listener
def _hang_up_everything(environment, **_kwargs):
    if _phone is not None and not _phone._closed:
        for call in [c for c in _phone._sessions.values() if hasattr(c, "hangup")]:
            call._cancelled = True
            try:
                call.hangup("Load test stopped")
            except IaxError:
                pass


# -- the user ---------------------------------------------------------------------


class IaxClient:
    """The Phone interface for a Locust user; calls it places are reported."""

    def __init__(self, phone, user):
        self._phone = phone
        self._user = user
        self._events = user.environment.events
        self.calls = set()  # the calls of this user still up

    def __getattr__(self, name):
        return getattr(self._phone, name)

    def call(self, dial, codec=None, username=None, secret=None, caller_id=None):
        started = time.monotonic()
        try:
            call = self._phone.call(dial, codec or self._user.codec, username=username,
                                    secret=secret, caller_id=caller_id)
        except (IaxError, ValueError) as e:
            self._fire("setup", (time.monotonic() - started) * 1000, 0, e)
            raise
        call._on_answer = self._answered
        call._on_end = self._ended
        self.calls.add(call)
        return call

    def _fire(self, name, ms, length, exception):
        self._events.request.fire(request_type="IAX2", name=name, response_time=ms,
                                  response_length=length, exception=exception, context={})

    def _answered(self, call):
        self._fire("setup", (call.answered - call.started) * 1000, 0, None)

    def _ended(self, call):
        self.calls.discard(call)
        ended = call.ended
        cause = f"{ended.kind}: {ended.cause}" if ended.cause else ended.kind
        ms = call.duration * 1000
        if call.answered is None:
            if getattr(call, "_cancelled", False):
                return  # the run stopped with it in set-up: nothing was measured
            failure = CallFailed(cause) if ended.kind in ("reject", "busy", "timeout") else \
                CallFailed(f"ended before the answer ({cause})")
            self._fire("setup", ms, 0, failure)
            self._fire("call", ms, call.bytes_received, failure)
            return
        failure = None
        if ended.kind in ("reject", "busy", "timeout"):
            failure = CallFailed(cause)
        else:
            failure = self._audio_failure(call)
        self._fire("call", ms, call.bytes_received, failure)

    def _audio_failure(self, call):
        """Lost audio: voice went out for a second or more and none came
        back, or the library counted more of the far end's frames lost on
        the way than the user allows (its figures as of our hang-up or the
        last PONG). Frames the jitter buffer concealed because they came
        late are not lost audio; ``call.lost_frames`` counts those."""
        if call.frames_sent >= 50 and call.frames_received == 0:
            return CallFailed("lost audio: no voice received")
        stats = getattr(call, "_last_stats", None) or {}
        loss = stats.get("loss_in_percent") or 0
        if loss > self._user.max_loss_percent:
            return CallFailed(f"lost audio: {loss}% of the far end's voice was lost")
        return None

    def hangup_all(self, cause=""):
        """Hangs up the user's calls because the run stops: one still in
        set-up is not reported (its set-up time was never measured)."""
        for call in list(self.calls):
            call._cancelled = True
            try:
                call.hangup(cause)
            except IaxError:
                pass


class IaxUser(User):
    """A Locust user whose ``client`` places IAX2 calls (see the module).

    ``codec`` is the default codec of its calls; ``max_loss_percent`` the
    share of the far end's voice that may be lost on the way before a call
    counts as failed.
    """

    abstract = True
    codec = "ulaw"
    max_loss_percent = 5.0

    def __init__(self, environment):
        super().__init__(environment)
        self.client = IaxClient(shared_phone(environment), self)

    def on_stop(self):
        self.client.hangup_all("Load test stopped")


__all__ = ["CallEnded", "CallFailed", "IaxClient", "IaxUser", "VERSION_MENDED"]
