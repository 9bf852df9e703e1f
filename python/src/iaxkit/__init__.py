"""iaxkit: IAX2 calls from Python, on the iaxkit C library.

    import iaxkit
    with iaxkit.Phone() as phone:
        call = phone.call("127.0.0.1:4569/200")
        call.wait("answer", timeout=5)
        call.send_dtmf("123#")
        call.hangup()

The package is a layer on the library's public C interface (loaded with
ctypes; IAXKIT_LIBRARY names the library file to load). The library has no
thread, and neither has the package: the library works while the
application waits on it (any ``wait``, ``events`` or ``await``).
"""

from ._phone import Call, CallEnded, Event, IaxError, Phone, Registration, version

__all__ = ["Call", "CallEnded", "Event", "IaxError", "Phone", "Registration", "version"]
__version__ = "0.1.0"
