"""Voice frames through the Python package: one Phone calls itself over
loopback UDP (jitter buffer off, so each frame comes out as it arrives), then
sends FRAMES G.711 frames one at a time, each pumped until it has arrived.
Prints the process CPU time per frame (one send and one receive, both
through the package). voice_frame_cost.c does the same in C.

    IAXKIT_LIBRARY=build/libiaxkit.so.0 PYTHONPATH=python/src \
        python3 bench/python/voice_frame_cost.py FRAMES
"""

import sys
import time

import iaxkit


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    payload = bytes(160)
    with iaxkit.Phone(jitter="off") as phone:
        caller = phone.call(f"127.0.0.1:{phone.port}/bench")
        callee = phone.wait_call(10)
        callee.accept("ulaw")
        callee.answer()
        caller.wait("answer", 10)
        start = time.process_time()
        for i in range(1, frames + 1):
            caller.send_voice(payload, 160)
            while callee.frames_received < i:
                phone._pump()
        cpu = time.process_time() - start
        caller.hangup()
    print(f"python: {frames} frames, {cpu / frames * 1e6:.2f} us CPU per frame sent and received")


if __name__ == "__main__":
    main()
