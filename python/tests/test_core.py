"""The package against real endpoints on loopback: iaxphone answer, an
iaxkit answerer in a subprocess and scripted peers."""

import ctypes
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import wave

import pytest

import iaxkit
from iaxkit import _lib
from iaxkit.answerer import Answerer

import iaxpeer
from conftest import DEADLINE, start_iaxphone_answer, stop


def test_version_is_the_loaded_library_s():
    assert re.fullmatch(r"\d+\.\d+\.\d+", iaxkit.version())
    header = os.environ.get("IAXKIT_INCLUDE")
    if header:
        text = open(os.path.join(header, "iaxkit", "iaxkit.h")).read()
        parts = [re.search(rf"#define IAXKIT_VERSION_{p} (\d+)", text).group(1)
                 for p in ("MAJOR", "MINOR", "PATCH")]
        assert iaxkit.version() == ".".join(parts)


def test_records_match_the_c_layout(tmp_path):
    """ctypes mirrors iax_event, iax_ies, iax_netstat and
    iax_amplification_stats; the C compiler says where every member is."""
    include = os.environ.get("IAXKIT_INCLUDE")
    cc = shutil.which("cc")
    if not include or not cc:
        pytest.skip("needs IAXKIT_INCLUDE and a C compiler")
    checks = [("iax_event", name) for name, _ in _lib.EventRecord._fields_]
    checks += [("iax_ies", name) for name, _ in _lib.Ies._fields_]
    checks += [("iax_netstat", name) for name, _ in _lib.Netstat._fields_]
    checks += [("iax_amplification_stats", name) for name, _ in _lib.AmplificationStats._fields_]
    sized = ("iax_ies", "iax_netstat", "iax_amplification_stats")
    lines = [f'printf("%zu\\n", offsetof(struct {rec}, {field}));' for rec, field in checks]
    lines += [f'printf("%zu\\n", sizeof(struct {rec}));' for rec in sized]
    src = tmp_path / "layout.c"
    src.write_text("#include <iaxkit/iaxkit.h>\n#include <stddef.h>\n#include <stdio.h>\n"
                   "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n")
    exe = tmp_path / "layout"
    subprocess.run([cc, "-std=c99", "-I", include, str(src), "-o", str(exe)], check=True)
    got = [int(x) for x in subprocess.run([str(exe)], check=True, capture_output=True,
                                          text=True).stdout.split()]
    records = {"iax_event": _lib.EventRecord, "iax_ies": _lib.Ies, "iax_netstat": _lib.Netstat,
               "iax_amplification_stats": _lib.AmplificationStats}
    want = [getattr(records[rec], field).offset for rec, field in checks]
    want += [ctypes.sizeof(records[rec]) for rec in sized]
    names = [f"{r}.{f}" for r, f in checks] + [f"sizeof {rec}" for rec in sized]
    assert dict(zip(names, got)) == dict(zip(names, want))


def test_a_missing_library_is_named():
    env = dict(os.environ, IAXKIT_LIBRARY="/nonexistent/libiaxkit.so.0")
    out = subprocess.run([sys.executable, "-c", "import iaxkit; iaxkit.version()"], env=env,
                         capture_output=True, text=True, timeout=DEADLINE)
    assert out.returncode != 0
    assert "IAXKIT_LIBRARY names: /nonexistent/libiaxkit.so.0: no such file" in out.stderr


def test_one_phone_per_process():
    with iaxkit.Phone() as first:
        with pytest.raises(iaxkit.IaxError, match="already open"):
            iaxkit.Phone()
    with pytest.raises(iaxkit.IaxError, match="closed"):
        first.call("127.0.0.1:4569/1")
    with iaxkit.Phone() as second:  # a closed one frees the place
        assert second.port > 0


def test_a_call_over_ipv6_loopback():
    """In a process of its own: the library starts for one address family."""
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    script = (
        "import iaxkit\n"
        "from iaxkit.answerer import Answerer\n"
        "a = Answerer(host='::1')\n"
        "try:\n"
        "    with iaxkit.Phone(host='::1') as phone:\n"
        "        call = phone.call(a.dial('6'))\n"
        "        call.wait('answer', 10)\n"
        "        call.send_dtmf('66')\n"
        "        call.hangup()\n"
        "    print(a.next_report(10)['digits'])\n"
        "    try:\n"
        "        iaxkit.Phone(host='127.0.0.1')\n"
        "    except iaxkit.IaxError as e:\n"
        "        print(e)\n"
        "finally:\n"
        "    a.close()\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=DEADLINE)
    assert out.returncode == 0, out.stderr
    digits, refused = out.stdout.splitlines()
    assert digits == "66"
    assert "started for IPv6 in this process" in refused


def test_port_in_use_is_an_error_not_a_move():
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", 0))
    try:
        with pytest.raises(iaxkit.IaxError, match="cannot bind"):
            iaxkit.Phone(port=taken.getsockname()[1])
    finally:
        taken.close()


@pytest.mark.parametrize("dial, kwargs, error, text", [
    ("", {}, iaxkit.IaxError, "call"),
    ("127.0.0.1:99999/1", {}, iaxkit.IaxError, "call"),
    ("127.0.0.1/1", {"codec": "opus"}, ValueError, "unknown codec"),
    ("127.0.0.1/1", {"username": "a:b"}, ValueError, "username"),
    ("127.0.0.1/1", {"username": "a", "secret": "x@y"}, ValueError, "secret"),
    ("u@127.0.0.1/1", {"username": "a"}, ValueError, "already names"),
    ("127.0.0.1/1\0", {}, ValueError, "NUL"),
])
def test_refused_calls_raise_with_the_library_s_text(phone, dial, kwargs, error, text):
    with pytest.raises(error, match=text):
        phone.call(dial, **kwargs)


def test_call_iaxphone_voice_both_ways(phone, iaxphone_answer, tone_wav, tmp_path):
    call = phone.call(f"127.0.0.1:{iaxphone_answer}/200", caller_id="Alice <100>")
    assert call.wait("accept", DEADLINE).format == _lib.FORMATS["ulaw"]
    call.wait("answer", DEADLINE)
    assert call.codec == "ulaw"
    seconds = call.play(tone_wav)
    assert seconds == pytest.approx(1.0)
    with pytest.raises(OSError):
        call.record(tmp_path / "no" / "such.wav")
    recording = tmp_path / "back.wav"
    call.record(recording)
    call.send_dtmf("12#")
    while call.playing:
        call.wait("voice", DEADLINE)
    for _ in range(10):  # the echo of the last frames
        call.wait("voice", DEADLINE)
    st = call.stats()
    assert st["frames_sent"] == 50 and st["bytes_sent"] == 50 * 160
    assert st["frames_received"] >= 45
    assert st["rtt_ms"] is not None and st["loss_in_percent"] == 0
    call.hangup()
    call.hangup()  # harmless once ended
    with pytest.raises(iaxkit.IaxError, match="ended"):
        call.send_dtmf("1")
    with wave.open(str(recording)) as w:
        assert w.getframerate() == 8000 and w.getnframes() >= 45 * 160
        samples = struct.unpack(f"<{w.getnframes()}h", w.readframes(w.getnframes()))
    assert max(samples) > 4000  # the tone came back, not only silence


def test_what_a_caller_that_never_acknowledges_is_not_sent_is_counted(phone, tone_wav):
    """A NEW from a socket that acknowledges nothing, as from a forged
    source: the call is answered and played to, but the caller gets at most
    three times the bytes it sent, and stats() counts the rest."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as caller:
        caller.bind(("127.0.0.1", 0))
        new = struct.pack("!HHIBBBB", 0x8000 | 7, 0, 3, 0, 0, iaxpeer.FRAME_IAX, iaxpeer.CMD_NEW)
        new += iaxpeer.ies((11, struct.pack("!H", 2)), (1, "100"),
                           (iaxpeer.IE_FORMAT, struct.pack("!I", _lib.FORMATS["ulaw"])),
                           (8, struct.pack("!I", _lib.FORMATS["ulaw"])))
        caller.sendto(new, ("127.0.0.1", phone.port))
        call = phone.wait_call(DEADLINE)
        call.accept("ulaw")
        call.answer()
        call.play(tone_wav)
        for _ in phone.events(1.5):
            pass
        st = call.stats()
        call.hangup()
        caller.setblocking(False)
        drawn = 0
        while True:
            try:
                drawn += len(caller.recv(2048))
            except BlockingIOError:
                break
    assert drawn <= 3 * len(new)
    assert st["withheld_datagrams"] >= 40  # the second of voice, at least


@pytest.fixture
def answerer():
    a = Answerer(["--send-dtmf", "7", "--send-text", "hello"])
    try:
        yield a
    finally:
        a.close()


def test_dtmf_and_text_both_ways_with_a_phone_in_a_subprocess(phone, answerer):
    call = phone.call(answerer.dial("300"), caller_id=("555", "Bob"))
    call.wait("answer", DEADLINE)
    assert call.wait("dtmf", DEADLINE).digit == "7"
    assert call.wait("text", DEADLINE).text == "hello"
    call.send_dtmf("123#")
    call.send_text("grüße")
    call.send_text("hangup")  # the answerer hangs up when it reads this
    with pytest.raises(iaxkit.CallEnded) as ended:
        call.hold(DEADLINE)
    assert (ended.value.kind, ended.value.cause) == ("hangup", "Asked to")
    report = answerer.next_report(DEADLINE)
    assert report["digits"] == "123#" and report["texts"] == ["grüße", "hangup"]
    assert (report["called_number"], report["calling_number"], report["calling_name"]) == \
        ("300", "555", "Bob")


@pytest.mark.parametrize("args, kind, cause", [
    (["--reject", "No such number"], "reject", "No such number"),
    (["--busy"], "busy", ""),
])
def test_refused_call_ends_with_its_kind_and_cause(phone, args, kind, cause):
    a = Answerer(args)
    try:
        call = phone.call(a.dial("1"))
        with pytest.raises(iaxkit.CallEnded) as ended:
            call.wait("answer", DEADLINE)
        assert (ended.value.kind, ended.value.cause) == (kind, cause)
        assert call.ended is ended.value
    finally:
        a.close()


def test_call_tokens_required_by_the_answerer(phone):
    """The library as caller does the call-token exchange by itself."""
    a = Answerer(["--calltoken", "required"])
    try:
        call = phone.call(a.dial("1"))
        call.wait("answer", DEADLINE)
        call.hangup()
        assert a.next_report(DEADLINE)["ended"] == "hangup"
    finally:
        a.close()
    with pytest.raises(ValueError, match="none of off, offered, required"):
        phone.set_calltoken_policy("sometimes")
    with pytest.raises(ValueError, match="md5_only"):
        phone.set_auth_policy(7)


@pytest.mark.parametrize("secret, answered", [("s3cret", True), ("wrong", False)])
def test_authenticated_call_md5(phone, secret, answered):
    peer = iaxpeer.ScriptedPeer(iaxpeer.challenging_callee("s3cret"))
    try:
        phone.set_auth_policy("md5_only")
        call = phone.call(f"127.0.0.1:{peer.port}/200", username="alice", secret=secret)
        if answered:
            call.wait("answer", DEADLINE)
            call.hangup()
        else:
            with pytest.raises(iaxkit.CallEnded) as ended:
                call.wait("answer", DEADLINE)
            assert (ended.value.kind, ended.value.cause) == ("reject", "Bad secret")
        new = [e for t, s, e in peer.received if (t, s) == (iaxpeer.FRAME_IAX, iaxpeer.CMD_NEW)]
        assert new[0][iaxpeer.IE_USERNAME] == b"alice"
        # The secret never travels in clear.
        assert all(7 not in e for _, _, e in peer.received)
    finally:
        phone.set_auth_policy("allow_plaintext")
        peer.close()


@pytest.mark.parametrize("secret, accepted", [("s3cret", True), ("wrong", False)])
def test_call_and_registration_challenged_by_iaxphone(phone, secret, accepted):
    p, port = start_iaxphone_answer("--echo", "--user", "alice:s3cret", "--registrar")
    try:
        call = phone.call(f"127.0.0.1:{port}/200", username="alice", secret=secret)
        reg = phone.register(f"127.0.0.1:{port}", "alice", secret)
        if accepted:
            call.wait("answer", DEADLINE)
            assert reg.wait(DEADLINE) > 0
            call.hangup()
        else:
            with pytest.raises(iaxkit.CallEnded) as ended:
                call.wait("answer", DEADLINE)
            assert (ended.value.kind, ended.value.cause) == ("reject", "Authentication failed")
            with pytest.raises(iaxkit.IaxError, match="refused alice"):
                reg.wait(DEADLINE)
        reg.close()
    finally:
        stop(p)


def test_registration_is_granted_and_renewed(phone):
    peer = iaxpeer.ScriptedPeer(iaxpeer.registrar({"alice": "pw"}, granted=1))
    try:
        reg = phone.register(f"127.0.0.1:{peer.port}", "alice", "pw", refresh=60)
        assert reg.wait(DEADLINE) == 1 and reg.answers == 1
        # Renewed at three quarters of the second granted.
        assert phone._wait(lambda: reg.answers == 2, DEADLINE, reg)
        assert reg.wait(0) == 1
        regreqs = [e for t, s, e in peer.received if s == iaxpeer.CMD_REGREQ]
        assert len(regreqs) == 4  # challenged twice, answered twice
        reg.close()
    finally:
        peer.close()


def test_registration_refused(phone):
    peer = iaxpeer.ScriptedPeer(iaxpeer.registrar({"alice": "pw"}))
    try:
        reg = phone.register(f"127.0.0.1:{peer.port}", "alice", "nope")
        with pytest.raises(iaxkit.IaxError, match="refused alice: Registration refused"):
            reg.wait(DEADLINE)
    finally:
        peer.close()


def test_events_stream_and_its_deadline(phone, iax_answerer):
    assert list(phone.events(0.05)) == []
    call = phone.call(iax_answerer.dial())
    kinds = []
    for ev in phone.events(DEADLINE):
        kinds.append(ev.kind)
        if ev.kind == "answer":
            break
    assert kinds[0] == "accept" and kinds[-1] == "answer" and ev.call is call
    call.hangup()


def test_an_idle_wait_sleeps_on_the_socket():
    """A fresh process (no session of an earlier test keeps a timer): half a
    second of waiting wakes only a few times."""
    script = (
        "import iaxkit\n"
        "pumps = []\n"
        "real = iaxkit.Phone._pump\n"
        "iaxkit.Phone._pump = lambda self: (pumps.append(1), real(self))\n"
        "with iaxkit.Phone() as phone:\n"
        "    try:\n"
        "        phone.wait_call(0.5)\n"
        "    except TimeoutError:\n"
        "        print(len(pumps))\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=DEADLINE, check=True).stdout
    assert int(out) < 5


def test_garbage_from_the_network_changes_nothing(phone, iax_answerer):
    rnd = random.Random(30)
    junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for n in range(400):
            size = rnd.choice([0, 1, 3, 4, 5, 11, 12, 13, 40, 200, 1500])
            data = bytearray(rnd.getrandbits(8) for _ in range(size))
            if size >= 12 and n % 2:
                data[0] |= 0x80  # a full frame: IAX commands with random elements
                data[10] = rnd.choice([1, 2, 4, 6, 7, 9])
            junk.sendto(bytes(data), ("127.0.0.1", phone.port))
        list(phone.events(0.3))
    finally:
        junk.close()
    call = phone.call(iax_answerer.dial())
    call.wait("answer", DEADLINE)
    call.hangup()


def test_incoming_call_accept_and_answer(phone):
    """A Phone answering: an iaxkit answerer would call it, so the caller
    here is iaxphone."""
    from conftest import iaxphone_path

    exe = iaxphone_path()
    if exe is None:
        pytest.skip("iaxphone not built")
    p = subprocess.Popen([exe, "call", f"127.0.0.1:{phone.port}/42", "--seconds", "1", "-q",
                          "--dtmf", "9", "--caller-number", "777"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        call = phone.wait_call(DEADLINE)
        assert (call.called_number, call.calling_number) == ("42", "777")
        call.accept("alaw")
        call.answer()
        call.echo()
        assert call.wait("dtmf", DEADLINE).digit == "9"
        with pytest.raises(iaxkit.CallEnded) as ended:
            call.wait("text", DEADLINE)
        assert ended.value.kind == "hangup"
        assert call.frames_received > 20 and call.codec == "alaw"
        assert p.wait(DEADLINE) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
