"""Run by test_locust.py in a process of its own (Locust patches it for
gevent): what IaxClient reports to Locust's request event, call by call.
Prints one JSON list of (name, failure text or None) for each scenario."""

import json
import socket
import sys

import gevent

from locust.env import Environment

from iaxkit.locust import IaxUser


class User(IaxUser):
    host = "127.0.0.1"


def main():
    answerer, rejecter, silent_answerer = sys.argv[1:4]
    env = Environment(user_classes=[User])
    fired = []
    env.events.request.add_listener(
        lambda name, exception=None, **kw: fired.append((name, str(exception) if exception else None)))
    user = User(env)
    out = {}

    def scenario(name, run):
        del fired[:]
        run()
        out[name] = list(fired)

    def answered():
        call = user.client.call(answerer)
        call.wait("answer", 10)
        call.hangup()

    def rejected():
        call = user.client.call(rejecter)
        try:
            call.wait("answer", 10)
        except Exception:
            pass

    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))

    def stopped_in_setup():
        user.client.call(f"127.0.0.1:{silent.getsockname()[1]}/1")
        user.client.hangup_all("Load test stopped")

    def killed_in_setup():
        # As Locust stops a user past the stop timeout: the greenlet is
        # killed while it waits for the answer, and hangs up on its way out.
        def task():
            call = user.client.call(f"127.0.0.1:{silent.getsockname()[1]}/1")
            try:
                call.wait("answer", 10)
            finally:
                call.hangup()

        g = gevent.spawn(task)
        gevent.sleep(0.2)
        g.kill()

    def given_up():
        call = user.client.call(f"127.0.0.1:{silent.getsockname()[1]}/1")
        call.hangup()

    def no_voice_back():
        call = user.client.call(silent_answerer)
        call.wait("answer", 10)
        for _ in range(60):  # over a second of voice, and none comes back
            call.send_voice(bytes(160), 160)
        call.hangup()

    def after_a_fault():
        # A hook that raises inside the pump: logged, the answer still
        # reaches its waiter, and the next call works.
        call = user.client.call(answerer)
        call._on_answer = lambda c: 1 / 0
        call.wait("answer", 10)
        call.hangup()
        answered()

    for name, run in [("answered", answered), ("rejected", rejected),
                      ("stopped_in_setup", stopped_in_setup), ("killed_in_setup", killed_in_setup),
                      ("given_up", given_up),
                      ("no_voice_back", no_voice_back), ("after_a_fault", after_a_fault)]:
        scenario(name, run)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
