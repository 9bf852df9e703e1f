"""asyncio for a Phone: the socket in the loop's reader, the library's next
timer in the loop's timer queue; each wake-up pumps the library."""

import asyncio
import collections
import time


class _Attachment:
    def __init__(self, phone, loop):
        self.phone = phone
        self.loop = loop
        self.timer = None
        loop.add_reader(phone._sock.fileno(), self.wake)

    def wake(self):
        self.phone._pump()
        self.plan()

    def plan(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        if self.phone._closed:
            return
        t = self.phone._sleep_hint(time.monotonic())
        if t is not None:
            self.timer = self.loop.call_later(t, self.wake)

    def kick(self):
        self.plan()

    def close(self):
        if self.timer is not None:
            self.timer.cancel()
        try:
            self.loop.remove_reader(self.phone._sock.fileno())
        except (ValueError, OSError, RuntimeError):
            pass


def _attach(phone):
    loop = asyncio.get_running_loop()
    att = phone._aio
    if att is not None and att.loop is not loop:
        att.close()
        att = None
    if att is None:
        att = phone._aio = _Attachment(phone, loop)
    return att


async def next_event(phone, timeout):
    phone._check_open()
    if phone._raw is None:
        phone._raw = collections.deque()
    att = _attach(phone)
    att.wake()
    deadline = None if timeout is None else time.monotonic() + timeout
    while not phone._raw:
        fut = att.loop.create_future()

        def waker(fut=fut):
            if not fut.done():
                fut.set_result(None)

        phone._wakers.add(waker)
        try:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise TimeoutError(f"iaxkit: no event within {timeout} s")
            try:
                await asyncio.wait_for(fut, left)
            except asyncio.TimeoutError:
                raise TimeoutError(f"iaxkit: no event within {timeout} s") from None
        finally:
            phone._wakers.discard(waker)
        phone._check_open()
    return phone._raw.popleft()
