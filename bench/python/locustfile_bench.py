"""The Locust load of bench/python/locust_load.py: each user places calls
back to back to --host (no wait between them). With BENCH_HOLD > 0 a call
streams BENCH_AUDIO (G.711, looped) for BENCH_HOLD seconds while the far end
echoes it, so voice flows both ways; with 0 it hangs up at the answer."""

import os

from locust import constant, task

from iaxkit import CallEnded
from iaxkit.locust import IaxUser

HOLD = float(os.environ.get("BENCH_HOLD", "0"))
AUDIO = os.environ.get("BENCH_AUDIO")


class Bench(IaxUser):
    wait_time = constant(0)

    @task
    def call(self):
        call = self.client.call(f"{self.host}/bench")
        try:
            call.wait("answer", timeout=30)
            if HOLD > 0:
                call.play(AUDIO, loop=True)
                call.hold(HOLD)
        except (CallEnded, TimeoutError):
            pass
        finally:
            call.hangup()
