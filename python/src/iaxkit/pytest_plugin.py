"""pytest fixtures for iaxkit (registered through the ``pytest11`` entry point).

``iax_answerer``: an answering endpoint (``python -m iaxkit.answerer``) in a
subprocess on a free loopback port. It answers, echoes voice, collects the
DTMF digits and texts each call brings and reports every call that ended::

    def test_digits(iax_answerer):
        with iaxkit.Phone() as phone:
            call = phone.call(iax_answerer.dial("200"))
            call.wait("answer", timeout=5)
            call.send_dtmf("42")
            call.hangup()
        assert iax_answerer.next_report(timeout=5)["digits"] == "42"
"""

import pytest

from .answerer import Answerer

__all__ = ["Answerer", "iax_answerer"]


@pytest.fixture
def iax_answerer():
    """An answering endpoint on a free 127.0.0.1 port (echo, DTMF and text
    collection), stopped after the test."""
    a = Answerer()
    try:
        yield a
    finally:
        a.close()
