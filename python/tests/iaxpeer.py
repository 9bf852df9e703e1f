"""A scripted IAX2 peer on a raw loopback socket, for the exchanges no
iaxkit endpoint plays: a caller's MD5 challenge and a registrar."""

import hashlib
import socket
import struct
import threading
import time

FRAME_IAX, FRAME_CONTROL = 6, 4
CMD_NEW, CMD_PING, CMD_PONG, CMD_ACK, CMD_HANGUP, CMD_REJECT, CMD_ACCEPT = 1, 2, 3, 4, 5, 6, 7
CMD_AUTHREQ, CMD_AUTHREP, CMD_LAGRQ, CMD_LAGRP = 8, 9, 11, 12
CMD_REGREQ, CMD_REGAUTH, CMD_REGACK, CMD_REGREJ = 13, 14, 15, 16
CONTROL_ANSWER = 4
IE_USERNAME, IE_FORMAT, IE_AUTHMETHODS, IE_CHALLENGE, IE_MD5_RESULT = 6, 9, 14, 15, 16
IE_REFRESH, IE_CAUSE = 19, 22
MD5 = 2


def ies(*pairs):
    out = b""
    for ie, value in pairs:
        if isinstance(value, str):
            value = value.encode()
        out += bytes([ie, len(value)]) + value
    return out


def parse_ies(data):
    out = {}
    i = 0
    while i + 2 <= len(data):
        ie, n = data[i], data[i + 1]
        out[ie] = data[i + 2:i + 2 + n]
        i += 2 + n
    return out


class Dialog:
    """One call number pair and its sequence numbers."""

    def __init__(self, peer, addr, their_callno, our_callno):
        self.peer, self.addr = peer, addr
        self.their, self.ours = their_callno, our_callno
        self.oseq = 0
        self.iseq = 0

    def send(self, ftype, subclass, payload=b""):
        ts = int((time.monotonic() - self.peer.t0) * 1000) & 0xFFFFFFFF
        hdr = struct.pack("!HHIBBBB", 0x8000 | self.ours, self.their, ts, self.oseq, self.iseq,
                          ftype, subclass)
        self.oseq = (self.oseq + 1) & 0xFF
        self.peer.sock.sendto(hdr + payload, self.addr)

    def ack(self, ts):
        hdr = struct.pack("!HHIBBBB", 0x8000 | self.ours, self.their, ts, self.oseq, self.iseq,
                          FRAME_IAX, CMD_ACK)
        self.peer.sock.sendto(hdr, self.addr)


class ScriptedPeer:
    """Answers full frames with ``handler(dialog, ftype, subclass, ies)``
    from a thread; every reliable frame is acknowledged first."""

    def __init__(self, handler):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.t0 = time.monotonic()
        self.dialogs = {}
        self.received = []  # (ftype, subclass, ies) in order
        self._next_callno = 100
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                data, addr = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 12 or not data[0] & 0x80:
                continue
            scall, dcall, ts, oseq, iseq, ftype, sub = struct.unpack("!HHIBBBB", data[:12])
            scall &= 0x7FFF
            key = (addr, scall)
            d = self.dialogs.get(key)
            if d is None:
                self._next_callno += 1
                d = self.dialogs[key] = Dialog(self, addr, scall, self._next_callno)
            if ftype == FRAME_IAX and sub == CMD_ACK:
                continue
            if oseq != d.iseq:
                d.ack(ts)  # a retransmission: acknowledge again, act once
                continue
            d.iseq = (d.iseq + 1) & 0xFF
            d.ack(ts)
            elements = parse_ies(data[12:]) if ftype == FRAME_IAX else {}
            self.received.append((ftype, sub, elements))
            if ftype == FRAME_IAX and sub in (CMD_PING, CMD_LAGRQ):
                d.send(FRAME_IAX, CMD_PONG if sub == CMD_PING else CMD_LAGRP)
                continue
            self.handler(d, ftype, sub, elements)

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()


def md5_answer(challenge, secret):
    return hashlib.md5((challenge + secret).encode()).hexdigest()


def challenging_callee(secret, challenge="4711"):
    """A callee that asks for MD5 and accepts (and answers) the right answer only."""

    def handler(d, ftype, sub, e):
        if ftype != FRAME_IAX:
            return
        if sub == CMD_NEW:
            d.send(FRAME_IAX, CMD_AUTHREQ, ies((IE_AUTHMETHODS, b"\x00\x02"),
                                               (IE_CHALLENGE, challenge),
                                               (IE_USERNAME, e.get(IE_USERNAME, b""))))
        elif sub == CMD_AUTHREP:
            if e.get(IE_MD5_RESULT, b"").decode() == md5_answer(challenge, secret):
                d.send(FRAME_IAX, CMD_ACCEPT, ies((IE_FORMAT, struct.pack("!I", 4))))
                d.send(FRAME_CONTROL, CONTROL_ANSWER)
            else:
                d.send(FRAME_IAX, CMD_REJECT, ies((IE_CAUSE, "Bad secret")))

    return handler


def registrar(users, granted=60, challenge="0815"):
    """A registrar: MD5 challenge, then REGACK with ``granted`` seconds for
    a known user with the right secret, REGREJ otherwise."""

    def handler(d, ftype, sub, e):
        if ftype != FRAME_IAX or sub != CMD_REGREQ:
            return
        user = e.get(IE_USERNAME, b"").decode()
        if IE_MD5_RESULT not in e:
            d.send(FRAME_IAX, CMD_REGAUTH, ies((IE_AUTHMETHODS, b"\x00\x02"),
                                               (IE_CHALLENGE, challenge), (IE_USERNAME, user)))
        elif user in users and e[IE_MD5_RESULT].decode() == md5_answer(challenge, users[user]):
            d.send(FRAME_IAX, CMD_REGACK, ies((IE_USERNAME, user),
                                              (IE_REFRESH, struct.pack("!H", granted))))
        else:
            d.send(FRAME_IAX, CMD_REGREJ, ies((IE_CAUSE, "Registration refused")))

    return handler
