"""Phone, Call, Registration and Event: the library from Python.

The C library has no thread: it works inside the calls made to it. This
package keeps it that way. Whoever waits (``call.wait``, ``phone.events``,
``await phone.next_event()``, or the gevent greenlet of the Locust
integration) pumps the library: it runs its timers, reads the socket, sends
the voice frames that are due and sorts the events out to the calls they
belong to. Between pumps it sleeps on the socket's descriptor until the next
timer, never in a busy loop.

The package owns the UDP socket (bound to exactly the address and port asked
for) and lends it to the library through the send and receive hooks, which
call libc's sendto and recvfrom on it directly.
"""

import collections
import ctypes
import errno
import heapq
import itertools
import math
import re
import select
import socket
import time

from . import _audio
from . import _lib

_dll = None
_send_hook = None
_recv_hook = None
_net_fd = -1  # the socket the hooks use; -1 while no Phone is open
_open_phone = None
_started = 0  # the address family the library was started for, once it was
_IAX_INIT_DUALSTACK = 1

_SOCKET_BUFFER = 4 << 20
_MAX_EVENTS_PER_PUMP = 4096
_ENDING_KINDS = ("hangup", "reject", "busy", "timeout")


def _library():
    global _dll, _errstr
    if _dll is None:
        _dll = _lib.load()
        _errstr = (ctypes.c_char * 256).in_dll(_dll, "iax_errstr")
        _dll.iax_set_unanswered_timeout = _lib.optional(
            _dll, "iax_set_unanswered_timeout", ctypes.c_int, [ctypes.c_int])
        _dll.iax_get_amplification_stats = _lib.optional(
            _dll, "iax_get_amplification_stats", ctypes.c_int,
            [ctypes.c_void_p, ctypes.POINTER(_lib.AmplificationStats), ctypes.c_size_t])
        _dll.iax_init_ex = _lib.optional(_dll, "iax_init_ex", ctypes.c_int,
                                         [ctypes.c_int, ctypes.c_int])
    return _dll


def version():
    """The C library's version, as iax_version() reports it."""
    return _library().iax_version().decode()


class IaxError(RuntimeError):
    """An operation of the C library failed; the text is its iax_errstr."""


class CallEnded(Exception):
    """The call ended before the event waited for came.

    ``kind`` is how it ended ("hangup", "reject", "busy" or "timeout"),
    ``cause`` the reason the far end gave (may be empty).
    """

    def __init__(self, kind, cause=""):
        super().__init__(f"call ended ({kind}{': ' + cause if cause else ''})")
        self.kind = kind
        self.cause = cause


_errstr = None  # the library's iax_errstr, as a ctypes array


def _clear_errstr():
    # The library never clears its text on success: cleared before a call,
    # it then holds only what that call wrote.
    _errstr[0] = b"\0"


def _check(result, what):
    """Raises IaxError with the library's text for a failed (-1) result."""
    if result < 0:
        text = _errstr.value.decode(errors="replace").strip()
        raise IaxError(f"{what}: {text}" if text else f"{what} failed")
    return result


def _text(ptr):
    return ctypes.string_at(ptr).decode(errors="replace") if ptr else None


def _bytes(text, what):
    """Text for the library: UTF-8 with no NUL (a NUL would cut it short)."""
    if text is None:
        return None
    if not isinstance(text, str):
        raise TypeError(f"iaxkit: {what} must be a str")
    if "\0" in text:
        raise ValueError(f"iaxkit: {what} holds a NUL character")
    return text.encode()


def _format_bit(codec):
    if isinstance(codec, int):
        if codec <= 0 or codec & (codec - 1):
            raise ValueError(f"iaxkit: format {codec:#x} is not one format bit")
        return codec
    try:
        return _lib.FORMATS[codec]
    except KeyError:
        raise ValueError(f"iaxkit: unknown codec {codec!r} (one of {', '.join(_lib.FORMATS)})") from None


# Plain values for the hooks, which run for every datagram: an enum
# flag would cost more than the system call.
_DONTWAIT = int(socket.MSG_DONTWAIT)
_sendto = _lib.LIBC.sendto
_recvfrom = _lib.LIBC.recvfrom


def _hook_sendto(fd, buf, length, flags, addr, addrlen):
    if _net_fd < 0:
        ctypes.set_errno(errno.EBADF)
        return -1
    return _sendto(_net_fd, buf, length, flags, addr, addrlen)


def _hook_recvfrom(fd, buf, length, flags, addr, addrlen):
    if _net_fd < 0:
        ctypes.set_errno(errno.EAGAIN)
        return -1
    return _recvfrom(_net_fd, buf, length, flags | _DONTWAIT, addr, addrlen)


class Event:
    """One event from the library, copied out of its record.

    ``kind`` is the lower-case name ("new", "accept", "ringing", "answer",
    "dtmf", "text", "voice", "hangup", "reject", "busy", "timeout",
    "registered", "regrej", ...); ``call`` the Call (or Registration) it
    belongs to; ``digit`` for "dtmf", ``text`` for "text", ``cause`` for
    "hangup", "reject" and "regrej", ``data`` the payload bytes (voice,
    text, URLs), ``format`` the media format (voice; the chosen format for
    "accept"), ``refresh`` the seconds a registrar granted.
    """

    __slots__ = ("kind", "call", "digit", "text", "cause", "data", "format", "ts", "refresh",
                 "subclass", "calling_number", "calling_name", "called_number", "username")

    def __init__(self, kind, call, rec, ptr):
        self.kind = kind
        self.call = call
        self.subclass = rec.subclass
        self.ts = rec.ts
        n = rec.datalen
        self.data = ctypes.string_at(ptr + _lib.DATA_OFFSET, n) if n > 0 else b""
        self.digit = chr(rec.subclass) if kind == "dtmf" and 0 < rec.subclass < 128 else None
        self.text = self.data.split(b"\0", 1)[0].decode(errors="replace") if kind == "text" else None
        ies = rec.ies
        self.format = rec.subclass if kind == "voice" else ies.format if kind in ("new", "accept") else 0
        mini = kind in ("voice", "video", "cng", "dtmf", "text")  # ies not filled
        self.cause = None if mini else _text(ies.cause)
        self.refresh = 0 if mini else ies.refresh
        self.calling_number = None if mini else _text(ies.calling_number)
        self.calling_name = None if mini else _text(ies.calling_name)
        self.called_number = None if mini else _text(ies.called_number)
        self.username = None if mini else _text(ies.username)

    def __repr__(self):
        extra = "".join(f" {k}={getattr(self, k)!r}" for k in ("digit", "text", "cause")
                        if getattr(self, k))
        return f"<iaxkit.Event {self.kind}{extra}>"


class _Player:
    """A file streamed into a call on a steady 20 ms clock."""

    __slots__ = ("call", "frames", "index", "due", "loop", "format")

    def __init__(self, call, frames, loop, start):
        self.call = call
        self.frames = frames
        self.index = 0
        self.due = start
        self.loop = loop
        self.format = call.format


class Call:
    """One call, placed with Phone.call or announced by Phone.wait_call.

    Its events (other than voice) queue up on the call until ``wait`` takes
    them: ``wait("dtmf")`` returns the oldest DTMF event not yet taken, even
    one that came before the answer.
    """

    def __init__(self, phone, session, incoming, codec):
        self._phone = phone
        self._session = session
        self.incoming = incoming
        self.format = codec
        self.codec = _lib.FORMAT_NAMES.get(codec)
        self.events = collections.deque()  # queued events, not voice
        self._wakers = set()
        self.ended = None  # CallEnded once the call is over
        self.started = time.monotonic()
        self.answered = None  # monotonic time of the answer
        self.ended_at = None
        self.calling_number = self.calling_name = self.called_number = self.username = None
        self.capability = 0
        self.frames_sent = self.bytes_sent = 0
        self.frames_received = self.bytes_received = 0
        self.lost_frames = 0  # frames the jitter buffer gave up on
        self._player = None
        self._echo = False
        self._recording = None  # the WavWriter while recording
        self._on_answer = None  # hooks of the Locust integration
        self._on_end = None

    def __repr__(self):
        state = self.ended.kind if self.ended else "answered" if self.answered else "setting up"
        return f"<iaxkit.Call {'in' if self.incoming else 'out'} {state}>"

    # -- what the far end sent -------------------------------------------------

    def wait(self, kind, timeout=None):
        """The next event of ``kind`` on this call (a name such as "answer",
        or a tuple of names). Raises CallEnded when the call ends first, and
        TimeoutError when ``timeout`` seconds pass."""
        kinds = (kind,) if isinstance(kind, str) else tuple(kind)
        # Voice is not queued (50 frames a second would pile up unread), so
        # a wait for it takes the next frame that arrives.
        found = []
        if "voice" in kinds:
            self._voice_waiter = found

        def ready():
            if found:
                return True
            for ev in self.events:
                if ev.kind in kinds:
                    self.events.remove(ev)
                    found.append(ev)
                    return True
            return self.ended is not None

        try:
            if not self._phone._wait(ready, timeout, self):
                raise TimeoutError(f"iaxkit: no {'/'.join(kinds)} on the call within {timeout} s")
        finally:
            self._voice_waiter = None
        if found:
            return found[0]
        raise self.ended

    _voice_waiter = None

    def hold(self, seconds):
        """Keeps the call up for ``seconds`` while the phone works (voice
        plays, events queue up); raises CallEnded when it ends first."""
        if self._phone._wait(lambda: self.ended is not None, seconds, self):
            raise self.ended

    # -- what this side does -----------------------------------------------

    def _live(self, what):
        if self._session is None:
            raise IaxError(f"{what}: the call has ended" + (f" ({self.ended.kind})" if self.ended else ""))
        self._phone._check_open()
        _clear_errstr()
        return self._session

    def accept(self, codec=None):
        """Accepts an incoming call in ``codec`` (a name such as "ulaw"), by
        default the caller's preferred format."""
        s = self._live("accept")
        fmt = _format_bit(codec) if codec is not None else (self.format or self._first_capability())
        _check(_dll.iax_accept(s, fmt), "accept")
        self.format = fmt
        self.codec = _lib.FORMAT_NAMES.get(fmt)
        self._accepted = True
        self._phone._kick()

    _accepted = False

    def _first_capability(self):
        for name in ("ulaw", "alaw", "slin"):
            if self.capability & _lib.FORMATS[name]:
                return _lib.FORMATS[name]
        cap = self.capability
        return cap & -cap if cap else _lib.FORMATS["ulaw"]

    def ring(self):
        """Tells the caller this side is ringing."""
        _check(_dll.iax_ring_announce(self._live("ring")), "ring")

    def answer(self):
        """Answers an incoming call (accepting it first if that was not done)."""
        if self.incoming and not self._accepted:
            self.accept()
        _check(_dll.iax_answer(self._live("answer")), "answer")
        if self.answered is None:
            self.answered = time.monotonic()
        self._phone._kick()

    def reject(self, cause=""):
        """Refuses an incoming call; the call ends."""
        s = self._live("reject")
        _check(_dll.iax_reject(s, _bytes(cause, "cause") or None), "reject")
        self._phone._forget(self, CallEnded("reject", cause), local=True)

    def hangup(self, cause=""):
        """Hangs up; harmless on a call that has already ended."""
        if self._session is None:
            return
        s = self._live("hangup")
        self.stats()  # the last word on loss and jitter, kept for after the end
        _check(_dll.iax_hangup(s, _bytes(cause, "cause") or None), "hangup")
        self._phone._forget(self, CallEnded("hangup", cause), local=True)

    def busy(self):
        """Tells the caller this side is busy."""
        _check(_dll.iax_busy(self._live("busy")), "busy")

    def send_dtmf(self, digits):
        """Sends each of ``digits`` (0-9, *, #, A-D) as a DTMF frame."""
        bad = [d for d in digits if d not in "0123456789*#ABCD"]
        if bad:
            raise ValueError(f"iaxkit: {bad[0]!r} is no DTMF digit (0-9, *, #, A-D)")
        s = self._live("send_dtmf")
        for d in digits:
            _check(_dll.iax_send_dtmf(s, d.encode()), "send_dtmf")
        self._phone._kick()

    def send_text(self, text):
        """Sends a text message."""
        data = _bytes(text, "text")
        _check(_dll.iax_send_text(self._live("send_text"), data), "send_text")
        self._phone._kick()

    def send_voice(self, payload, samples=None):
        """Sends one voice frame in the call's format right away."""
        s = self._live("send_voice")
        if samples is None:
            samples = int(len(payload) * _audio.SAMPLES_PER_BYTE.get(self.format, 1.0))
        _check(_dll.iax_send_voice(s, self.format, payload, len(payload), samples), "send_voice")
        self.frames_sent += 1
        self.bytes_sent += len(payload)

    def play(self, path, loop=False):
        """Streams a WAV file into the call, one 20 ms frame at a time on a
        steady clock, encoded once in the call's format (ulaw, alaw or
        slin); with ``loop`` it starts over at the end. Frames go out while
        the phone is pumped (any wait on it). Returns the file's length in
        seconds."""
        self._live("play")
        codec = _lib.FORMAT_NAMES.get(self.format)
        if codec not in _audio.BYTES_PER_SAMPLE:
            raise IaxError(f"play: the call's format ({codec or hex(self.format or 0)}) is not "
                           "one this package encodes (ulaw, alaw, slin)")
        frames = _audio.frames(codec, _audio.read_wav(path))
        if not frames:
            raise ValueError(f"iaxkit: {path}: no audio")
        self._phone._start_player(self, frames, loop)
        return len(frames) * _audio.FRAME_SAMPLES / _audio.SAMPLE_RATE

    def stop_playing(self):
        self._phone._stop_player(self)

    @property
    def playing(self):
        return self._player is not None

    def echo(self, on=True):
        """Sends every voice frame that arrives straight back."""
        self._echo = on

    def record(self, path):
        """Records the far end's voice into a WAV file (8 kHz, 16-bit),
        written as it comes and closed when the call ends or
        ``stop_recording`` is called. A frame the jitter buffer gave up on,
        or one in a format this package does not decode, is written as
        20 ms of silence. Raises OSError at once when the file cannot be
        written."""
        if self.ended:
            raise IaxError("record: the call has ended")
        self.stop_recording()
        self._recording = _audio.WavWriter(path)

    def stop_recording(self):
        """Closes the recording, if one runs."""
        rec, self._recording = self._recording, None
        if rec is not None:
            rec.close()

    def stats(self):
        """Round trip, jitter and loss both ways (as the library measures
        them, "out" as the peer reported it), the voice frames and bytes
        this call sent and received, and the datagrams the library withheld
        from a caller that had not yet proven its address."""
        out = {
            "rtt_ms": None, "jitter_in_ms": None, "jitter_out_ms": None,
            "loss_in_percent": None, "loss_out_percent": None,
            "lost_in": None, "lost_out": None, "withheld_datagrams": None,
            "frames_sent": self.frames_sent, "frames_received": self.frames_received,
            "bytes_sent": self.bytes_sent, "bytes_received": self.bytes_received,
        }
        if self._session is not None:
            rtt = ctypes.c_int(0)
            local, remote = _lib.Netstat(), _lib.Netstat()
            if _dll.iax_get_netstats(self._session, ctypes.byref(rtt), ctypes.byref(local),
                                     ctypes.byref(remote)) == 0:
                out.update(rtt_ms=rtt.value, jitter_in_ms=local.jitter, jitter_out_ms=remote.jitter,
                           loss_in_percent=local.loss_percent, loss_out_percent=remote.loss_percent,
                           lost_in=local.loss_count, lost_out=remote.loss_count)
            proof = _lib.AmplificationStats()
            get_proof = _dll.iax_get_amplification_stats
            if get_proof is not None and get_proof(self._session, ctypes.byref(proof),
                                                   ctypes.sizeof(proof)) == 0:
                out["withheld_datagrams"] = proof.withheld_datagrams
            self._last_stats = out
        elif getattr(self, "_last_stats", None):
            kept = dict(self._last_stats)
            kept.update({k: out[k] for k in ("frames_sent", "frames_received", "bytes_sent",
                                             "bytes_received")})
            return kept
        return out

    @property
    def duration(self):
        """Seconds from the start of the call to its end (or to now)."""
        return (self.ended_at or time.monotonic()) - self.started


class Registration:
    """A registration with a registrar, renewed before the granted time runs
    out until ``close``."""

    def __init__(self, phone, server, username, secret, refresh):
        self._phone = phone
        self.server, self.username, self.refresh = server, username, refresh
        self._secret = secret
        self.granted = None  # seconds the registrar granted last
        self.error = None  # IaxError after a REGREJ or a time-out
        self.events = collections.deque()
        self._wakers = set()
        self._session = None
        self._renew_at = None
        self._closed = False
        self._requests = 0  # REGREQs sent (each renewal is one)
        self.answers = 0  # answers (REGACK, REGREJ or a time-out) received

    def _send(self):
        dll = _dll
        s = dll.iax_session_new()
        if not s:
            raise IaxError("register: out of memory")
        _clear_errstr()
        res = dll.iax_register(s, _bytes(self.server, "server"), _bytes(self.username, "username"),
                               _bytes(self._secret, "secret"), int(self.refresh))
        if res < 0:
            dll.iax_destroy(s)
            _check(res, "register")
        self._session = s
        self._requests += 1
        self._phone._sessions[s] = self
        self._phone._kick()

    def wait(self, timeout=10):
        """Waits for the registrar's answer to the latest request (at once
        when it has come): returns the seconds granted, raises IaxError on a
        refusal or a time-out, TimeoutError when ``timeout`` passes first."""

        def ready():
            return self.answers >= self._requests

        if not self._phone._wait(ready, timeout, self):
            raise TimeoutError(f"iaxkit: no answer from registrar {self.server} within {timeout} s")
        if self.error:
            raise self.error
        return self.granted

    def _answered(self, kind, ev):
        self._session = None
        if kind == "registered":
            self.granted = ev.refresh or self.refresh
            self.error = None
            # Again at three quarters of the time granted.
            self._renew_at = time.monotonic() + 0.75 * self.granted
        else:
            cause = ev.cause if ev is not None else ""
            self.error = IaxError(f"register: {self.server} refused {self.username}"
                                  + (f": {cause}" if cause else "") if kind == "regrej"
                                  else f"register: {self.server} did not answer")
            self._renew_at = time.monotonic() + min(30.0, self.refresh)
        self.answers += 1

    def close(self):
        """Stops renewing (the registration runs out at the registrar)."""
        self._closed = True
        self._renew_at = None
        if self._session is not None:
            self._phone._sessions.pop(self._session, None)
            _dll.iax_destroy(self._session)
            self._session = None


class Phone:
    """The library, started on a UDP port: one per process.

    ``port`` 0 takes any free port (``phone.port`` tells which); ``host`` is
    the local address to bind, IPv4 or IPv6 ("::1"; "::" takes both
    families), one family per process, as the library starts once; ``jitter`` is "fixed" (the library's jitter
    buffer with its fixed margin), "adaptive" (the delay that leaves about
    0.5% of the last 500 voice frames late) or "off".
    """

    def __init__(self, port=0, host="127.0.0.1", jitter="fixed", _driver=None):
        global _open_phone, _net_fd, _send_hook, _recv_hook, _started
        if _open_phone is not None:
            raise IaxError("iaxkit: a Phone is already open in this process (the library is one "
                           "per process): close it first")
        dll = _library()
        if jitter == "off":
            dll.iax_disable_jitterbuffer()
        elif jitter in ("fixed", "adaptive"):
            dll.iax_enable_jitterbuffer()
            dll.iax_set_jb_adaptive(0.5 if jitter == "adaptive" else 0.0)
        else:
            raise ValueError(f"iaxkit: jitter must be 'fixed', 'adaptive' or 'off', not {jitter!r}")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        if _started and family != _started:
            raise IaxError("iaxkit: the library was started for "
                           f"{'IPv6' if _started == socket.AF_INET6 else 'IPv4'} in this process; "
                           f"a Phone on {host} needs the other family")
        if family == socket.AF_INET6 and dll.iax_init_ex is None:
            raise IaxError(f"iaxkit: this library has no IPv6 (iax_init_ex) for a Phone on {host}")
        sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            for opt in (socket.SO_RCVBUF, socket.SO_SNDBUF):
                sock.setsockopt(socket.SOL_SOCKET, opt, _SOCKET_BUFFER)
            if family == socket.AF_INET6:
                # On "::" both families, IPv4 peers as mapped addresses.
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            sock.bind((host, port))
        except OSError as e:
            sock.close()
            raise IaxError(f"iaxkit: cannot bind UDP {host}:{port}: {e.strerror or e}") from None
        sock.setblocking(False)
        self._sock = sock
        self.host = host
        self.port = sock.getsockname()[1]
        if _send_hook is None:
            _send_hook = _lib.SENDTO_HOOK(_hook_sendto)
            _recv_hook = _lib.RECVFROM_HOOK(_hook_recvfrom)
            dll.iax_set_networking(_send_hook, _recv_hook)
        _net_fd = sock.fileno()
        if not _started:
            _clear_errstr()
            # Hook mode: the flags only consent to the addresses the hooks
            # are given; an IPv6 socket takes both families' addresses.
            res = dll.iax_init_ex(self.port, _IAX_INIT_DUALSTACK) if family == socket.AF_INET6 \
                else dll.iax_init(self.port)
            if res < 0:
                _net_fd = -1
                sock.close()
                _check(-1, "iax_init")
            _started = family
        _open_phone = self
        self._closed = False
        self._sessions = {}  # session pointer -> Call or Registration
        self._incoming = collections.deque()
        self._wakers = set()  # waiters for incoming calls and raw events
        self._raw = None  # deque of every event, once events() or async use began
        self._players = []  # heap of (due, seq, player)
        self._seq = itertools.count()
        self._registrations = []
        self._poll = select.poll() if hasattr(select, "poll") else None
        if self._poll is not None:
            self._poll.register(self._sock.fileno(), select.POLLIN)
        self._aio = None
        self._driver = None
        if _driver is not None:
            self._driver = _driver(self)

    # -- life ------------------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Hangs up every call, stops renewing registrations and closes the
        socket. The library itself stays loaded (it has no shut-down); a new
        Phone may be opened afterwards."""
        global _open_phone, _net_fd
        if self._closed:
            return
        for obj in list(self._sessions.values()):
            if isinstance(obj, Call):
                try:
                    obj.hangup()
                except IaxError:
                    self._forget(obj, CallEnded("hangup"), local=True)
            else:
                obj.close()
        self._sessions.clear()
        if self._driver is not None:
            self._driver.close()
        if self._aio is not None:
            self._aio.close()
        self._closed = True
        _net_fd = -1
        _open_phone = None
        self._sock.close()

    def _check_open(self):
        if self._closed:
            raise IaxError("iaxkit: the Phone is closed")

    # -- settings ------------------------------------------------------------

    def set_calltoken_policy(self, policy):
        """What a caller must show before a call is opened for it: "off"
        (the default), "offered" (a call token from callers that announce
        them) or "required" (from every caller), as
        iax_set_calltoken_policy. As a caller the library always does the
        exchange by itself."""
        _library().iax_set_calltoken_policy(_policy(policy, {"off": 0, "offered": 1, "required": 2}))

    def set_auth_policy(self, policy):
        """How challenges are answered: "allow_plaintext" (the default: the
        secret in clear when the far end offers only that) or "md5_only"
        (never in clear), as iax_set_auth_policy."""
        _library().iax_set_auth_policy(_policy(policy, {"allow_plaintext": 0, "md5_only": 1}))

    def set_unanswered_timeout(self, ms):
        """How long a call may wait for its answer (where the library has
        iax_set_unanswered_timeout)."""
        fn = _library().iax_set_unanswered_timeout
        if fn is None:
            raise IaxError("set_unanswered_timeout: this library has no iax_set_unanswered_timeout")
        _clear_errstr()
        _check(fn(int(ms)), "set_unanswered_timeout")

    # -- calls -----------------------------------------------------------------

    def call(self, dial, codec="ulaw", username=None, secret=None, caller_id=None):
        """Places a call and returns its Call at once (the NEW is on its way).

        ``dial`` is ``[user[:secret]@]host[:port][/number[@context]]``;
        ``username`` and ``secret`` are put in front of it when given (the
        library answers an MD5 challenge with them). ``caller_id`` is a
        number, ``"Name <number>"``, or a (number, name) pair.
        """
        self._check_open()
        fmt = _format_bit(codec)
        if username is not None or secret is not None:
            if not username or any(c in username for c in ":@/"):
                raise ValueError("iaxkit: username must be non-empty, without ':', '@' or '/'")
            if secret is not None and any(c in secret for c in "@/"):
                raise ValueError("iaxkit: a secret with '@' or '/' cannot go in a dial string")
            if "@" in dial.split("/", 1)[0]:
                raise ValueError("iaxkit: the dial string already names a user")
            dial = f"{username}{':' + secret if secret is not None else ''}@{dial}"
        number, name = _caller_id(caller_id)
        dll = _dll
        s = dll.iax_session_new()
        if not s:
            raise IaxError("call: out of memory")
        _clear_errstr()
        res = dll.iax_call(s, _bytes(number, "caller number"), _bytes(name, "caller name"),
                           _bytes(dial, "dial string"), None, 0, fmt, _capability(fmt))
        if res < 0:
            dll.iax_destroy(s)
            _check(res, "call")
        c = Call(self, s, False, fmt)
        self._sessions[s] = c
        self._kick()
        return c

    def wait_call(self, timeout=None):
        """The next incoming call (TimeoutError when none came in time)."""
        if not self._wait(lambda: bool(self._incoming), timeout, self):
            raise TimeoutError(f"iaxkit: no call came within {timeout} s")
        return self._incoming.popleft()

    def register(self, server, username, secret, refresh=60):
        """Registers ``username`` with ``server`` ("host" or "host:port")
        for ``refresh`` seconds and keeps renewing it; returns the
        Registration (``wait()`` for the answer)."""
        self._check_open()
        reg = Registration(self, server, username, secret, refresh)
        reg._send()
        self._registrations.append(reg)
        return reg

    # -- raw events --------------------------------------------------------------

    def events(self, timeout):
        """Yields every event that arrives within ``timeout`` seconds of
        this call, then stops."""
        deadline = time.monotonic() + timeout
        if self._raw is None:
            self._raw = collections.deque()
        while True:
            if not self._raw:
                left = deadline - time.monotonic()
                if left <= 0 or not self._wait(lambda: bool(self._raw), left, self):
                    return
            yield self._raw.popleft()

    async def next_event(self, timeout=None):
        """The next event, for asyncio: the socket's descriptor sits in the
        event loop's reader and the library's timers in its timer queue."""
        from . import _aio

        return await _aio.next_event(self, timeout)

    def __aiter__(self):
        return self

    async def __anext__(self):
        return await self.next_event()

    # -- the pump --------------------------------------------------------------

    def _kick(self):
        """Something may have queued a timer: let a waiting driver re-plan."""
        if self._driver is not None:
            self._driver.kick()
        if self._aio is not None:
            self._aio.kick()

    def _sleep_hint(self, now):
        """Seconds until the library or a player needs the pump, None for
        no such time."""
        ms = _dll.iax_time_to_next_event()
        t = None if ms < 0 else ms / 1000.0
        if self._players:
            p = max(0.0, self._players[0][0] - now)
            t = p if t is None else min(t, p)
        for reg in self._registrations:
            if reg._renew_at is not None:
                r = max(0.0, reg._renew_at - now)
                t = r if t is None else min(t, r)
        return t

    def _wait(self, ready, timeout, target):
        """Waits until ready() holds (True) or timeout seconds pass (False)."""
        self._check_open()
        if self._driver is not None:
            return self._driver.wait(ready, timeout, target)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            self._pump()
            if ready():
                return True
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                return False
            t = self._sleep_hint(now)
            if deadline is not None:
                t = deadline - now if t is None else min(t, deadline - now)
            self._sleep(t)

    def _sleep(self, t):
        # Whole milliseconds, rounded up: the library's own figure already
        # is, and a player's due time must not be missed by a fraction.
        if self._poll is not None:
            self._poll.poll(None if t is None else math.ceil(t * 1000))
        else:
            select.select([self._sock], [], [], t)

    def _pump(self):
        """Everything due now: voice frames, renewals, library timers and
        every datagram waiting. Never blocks."""
        if self._closed:
            return
        now = time.monotonic()
        if self._players and self._players[0][0] <= now:
            self._run_players(now)
        for reg in self._registrations:
            if reg._renew_at is not None and reg._renew_at <= now and not reg._closed:
                reg._renew_at = None
                try:
                    reg._send()
                except IaxError as e:
                    reg.error = e
                    reg._renew_at = now + 30
        get_event = _dll.iax_get_event
        free = _dll.iax_event_free
        from_address = _lib.EventRecord.from_address
        for _ in range(_MAX_EVENTS_PER_PUMP):
            ptr = get_event(0)
            if not ptr:
                break
            try:
                self._dispatch(from_address(ptr), ptr)
            finally:
                free(ptr)
                self._after_free()

    _pending_destroy = None

    def _after_free(self):
        # Sessions that end with an event the library does not end them
        # for (TIMEOUT, BUSY, REGACK, REGREJ) are ended here, after the
        # event that names them is released.
        todo, self._pending_destroy = self._pending_destroy, None
        if todo:
            for kind, s in todo:
                if kind == "busy":
                    _dll.iax_hangup(s, b"Busy")
                else:
                    _dll.iax_destroy(s)

    def _dispatch(self, rec, ptr):
        kind_no = rec.kind
        session = rec.session
        obj = self._sessions.get(session)
        if kind_no == _lib.EV_VOICE:
            if obj is not None:
                self._voice(obj, rec, ptr)
                if self._raw is not None:
                    self._queue_raw(Event("voice", obj, rec, ptr))
            return
        # A session this side has let go of (hung up, rejected) may still
        # speak until its last frame is acknowledged: nothing of it is news.
        if kind_no == _lib.EV_NULL or (obj is None and kind_no != _lib.EV_NEW):
            return
        kind = _lib.KIND_NAMES.get(kind_no, str(kind_no))
        if kind_no == _lib.EV_NEW:
            obj = self._new_call(rec)
        ev = Event(kind, obj, rec, ptr)
        if isinstance(obj, Registration):
            if kind in ("registered", "regrej", "timeout", "reject", "hangup"):
                del self._sessions[session]
                if kind_no not in (_lib.EV_HANGUP, _lib.EV_REJECT):
                    self._destroy_later(kind, session)
                obj._answered(kind, ev)
            obj.events.append(ev)
            self._notify(obj)
        elif isinstance(obj, Call):
            if kind_no == _lib.EV_ACCEPT and ev.format:
                obj.format = ev.format
                obj.codec = _lib.FORMAT_NAMES.get(ev.format)
            answered_now = kind_no == _lib.EV_ANSWER and obj.answered is None
            if answered_now:
                obj.answered = time.monotonic()
            if kind_no == _lib.EV_PONG:
                obj.stats()  # fresh figures from the peer: keep them past the end
            if kind in _ENDING_KINDS:
                if kind_no not in (_lib.EV_HANGUP, _lib.EV_REJECT):
                    self._destroy_later(kind, session)
                self._forget(obj, CallEnded(kind, ev.cause or ""), local=False)
            else:
                obj.events.append(ev)
            self._notify(obj)
            # The hooks of the Locust integration run once the event is
            # where its waiters look: one that raises loses nothing.
            if answered_now and obj._on_answer:
                obj._on_answer(obj)
        if kind_no == _lib.EV_NEW and obj is not None:
            self._incoming.append(obj)
            self._notify(self)
        if self._raw is not None:
            self._queue_raw(ev)

    def _destroy_later(self, kind, session):
        if self._pending_destroy is None:
            self._pending_destroy = []
        self._pending_destroy.append((kind, session))

    def _queue_raw(self, ev):
        self._raw.append(ev)
        self._notify(self)

    def _new_call(self, rec):
        c = Call(self, rec.session, True, rec.ies.format)
        ies = rec.ies
        c.calling_number = _text(ies.calling_number)
        c.calling_name = _text(ies.calling_name)
        c.called_number = _text(ies.called_number)
        c.username = _text(ies.username)
        c.capability = ies.capability
        self._sessions[rec.session] = c
        return c

    def _voice(self, call, rec, ptr):
        if not isinstance(call, Call):
            return
        n = rec.datalen
        if n <= 0:
            call.lost_frames += 1
            if call._recording is not None:
                call._recording.silence()
            return
        call.frames_received += 1
        call.bytes_received += n
        if call._echo and call._session is not None:
            fmt = rec.subclass
            if _dll.iax_send_voice(call._session, fmt, ptr + _lib.DATA_OFFSET, n,
                                   int(n * _audio.SAMPLES_PER_BYTE.get(fmt, 1.0))) >= 0:
                call.frames_sent += 1
                call.bytes_sent += n
        if call._recording is not None:
            call._recording.write(_lib.FORMAT_NAMES.get(rec.subclass),
                                  ctypes.string_at(ptr + _lib.DATA_OFFSET, n))
        if call._voice_waiter is not None:
            call._voice_waiter.append(Event("voice", call, rec, ptr))
            self._notify(call)

    def _forget(self, call, ended, local):
        """The call is over: no pointer to its session is used again."""
        if call._session is not None:
            self._sessions.pop(call._session, None)
            call._session = None
        if call.ended is None:
            call.ended = ended
            call.ended_at = time.monotonic()
        if call._player is not None:
            self._stop_player(call)
        if call._recording is not None:
            call.stop_recording()
        self._notify(call)
        if call._on_end:
            hook, call._on_end = call._on_end, None
            hook(call)

    def _notify(self, target):
        for w in tuple(target._wakers):
            w()

    # -- players ---------------------------------------------------------------

    def _start_player(self, call, frames, loop):
        self._stop_player(call)
        p = _Player(call, frames, loop, time.monotonic())
        call._player = p
        heapq.heappush(self._players, (p.due, next(self._seq), p))
        self._kick()

    def _stop_player(self, call):
        p, call._player = call._player, None
        if p is not None:
            p.frames = None  # dropped from the heap when it comes up

    def _run_players(self, now):
        send = _dll.iax_send_voice
        heap = self._players
        while heap and heap[0][0] <= now:
            _, _, p = heapq.heappop(heap)
            call = p.call
            if p.frames is None or call._session is None:
                continue
            # A pump that came late sends what fell due, but never more
            # than 100 ms in one go: after a longer stall the clock restarts.
            if now - p.due > 0.1:
                p.due = now
            while p.due <= now:
                frame = p.frames[p.index]
                if send(call._session, p.format, frame, len(frame), _audio.FRAME_SAMPLES) >= 0:
                    call.frames_sent += 1
                    call.bytes_sent += len(frame)
                p.index += 1
                p.due += 0.02
                if p.index == len(p.frames):
                    if not p.loop:
                        p.frames = None
                        call._player = None
                        break
                    p.index = 0
            if p.frames is not None:
                heapq.heappush(heap, (p.due, next(self._seq), p))


def _policy(policy, names):
    if policy in names:
        return names[policy]
    if policy in names.values():
        return policy
    raise ValueError(f"iaxkit: policy {policy!r} is none of {', '.join(names)}")


def _capability(fmt):
    # This side takes every format it can play and record, and the one asked for.
    return fmt | _lib.FORMATS["ulaw"] | _lib.FORMATS["alaw"] | _lib.FORMATS["slin"]


_CALLER_ID = re.compile(r"^\s*(.*?)\s*<([^<>]*)>\s*$")


def _caller_id(caller_id):
    if caller_id is None:
        return None, None
    if isinstance(caller_id, (tuple, list)):
        number, name = caller_id
        return number, name
    m = _CALLER_ID.match(caller_id)
    if m:
        return m.group(2) or None, m.group(1).strip('"') or None
    return caller_id, None
