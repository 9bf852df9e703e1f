"""asyncio: events through `async for` and `await phone.next_event()`, with
the socket in the loop's reader and other tasks running meanwhile."""

import asyncio
import subprocess
import sys

import pytest

import iaxkit

from conftest import DEADLINE


def test_async_events_while_other_tasks_run(phone, iax_answerer, tone_wav):
    async def ticker(stop, ticks):
        while not stop.is_set():
            ticks.append(1)
            await asyncio.sleep(0.01)

    async def scenario():
        stop, ticks = asyncio.Event(), []
        task = asyncio.create_task(ticker(stop, ticks))
        call = phone.call(iax_answerer.dial("7"))
        kinds = []
        async for ev in phone:
            kinds.append(ev.kind)
            if ev.kind == "answer":
                break
        call.play(tone_wav)  # streamed by the loop's timer
        voice = 0
        while voice < 25:
            ev = await asyncio.wait_for(phone.next_event(), DEADLINE)
            voice += ev.kind == "voice" and ev.call is call
        call.send_dtmf("5")
        call.hangup()
        with pytest.raises(TimeoutError):
            await phone.next_event(timeout=0.05)
        stop.set()
        await task
        return kinds, call, len(ticks)

    kinds, call, ticks = asyncio.run(scenario())
    assert kinds[0] == "accept" and kinds[-1] == "answer"
    assert call.frames_sent >= 25
    assert ticks > 10  # the loop kept running other tasks
    assert iax_answerer.next_report(DEADLINE)["digits"] == "5"


def test_an_idle_await_sleeps_in_the_loop():
    """A fresh process: half a second awaiting an event that does not come
    wakes only a few times, with the socket registered in the loop."""
    script = (
        "import asyncio, iaxkit\n"
        "pumps = []\n"
        "real = iaxkit.Phone._pump\n"
        "iaxkit.Phone._pump = lambda self: (pumps.append(1), real(self))\n"
        "async def main(phone):\n"
        "    loop = asyncio.get_running_loop()\n"
        "    try:\n"
        "        await phone.next_event(timeout=0.5)\n"
        "    except TimeoutError:\n"
        "        pass\n"
        "    loop._selector.get_key(phone._sock.fileno())\n"
        "with iaxkit.Phone() as phone:\n"
        "    asyncio.run(main(phone))\n"
        "print(len(pumps))\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=DEADLINE, check=True).stdout
    assert int(out) < 5


def test_a_closed_phone_refuses_awaits():
    p = iaxkit.Phone()
    p.close()
    with pytest.raises(iaxkit.IaxError, match="closed"):
        asyncio.run(p.next_event(0.1))
