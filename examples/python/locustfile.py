"""IAX2 load on Locust: each user places calls with DTMF and audio.

    locust -f examples/python/locustfile.py --host 127.0.0.1:4569 \
        --headless -u 100 -r 10 -t 60s

Each call dials NUMBER at --host, waits for the answer, streams a WAV file
as G.711 on a 20 ms clock (what the far end sends back is counted as the
call's response length), sends DTMF, holds for HOLD seconds and hangs up. Settings come
from the environment: IAX_NUMBER (default 200), IAX_AUDIO (a WAV file;
default a generated 440 Hz tone), IAX_HOLD (seconds, default 5), IAX_USER
and IAX_SECRET (for a server that challenges).
"""

import array
import math
import os
import tempfile
import wave

from locust import between, task

from iaxkit import CallEnded
from iaxkit.locust import IaxUser

NUMBER = os.environ.get("IAX_NUMBER", "200")
HOLD = float(os.environ.get("IAX_HOLD", "5"))
USER = os.environ.get("IAX_USER") or None
SECRET = os.environ.get("IAX_SECRET") or None


def _tone():
    """A second of 440 Hz at 8 kHz, written once per process."""
    path = os.path.join(tempfile.mkdtemp(prefix="iaxkit-locust-"), "tone.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(array.array(
            "h", (int(6000 * math.sin(2 * math.pi * 440 * i / 8000)) for i in range(8000))).tobytes())
    return path


AUDIO = os.environ.get("IAX_AUDIO") or _tone()


class Caller(IaxUser):
    host = "127.0.0.1:4569"
    wait_time = between(0.5, 1.5)

    @task
    def call_with_dtmf_and_audio(self):
        call = self.client.call(f"{self.host}/{NUMBER}", username=USER, secret=SECRET,
                                caller_id="Locust <1000>")
        try:
            call.wait("answer", timeout=30)
            call.play(AUDIO, loop=True)
            call.send_dtmf("123#")
            call.hold(HOLD)
        except (CallEnded, TimeoutError):
            pass  # already reported to Locust as the call's failure
        finally:
            call.hangup()
