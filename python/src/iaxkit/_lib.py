"""The C library, loaded with ctypes, and the records that cross its interface.

Everything here mirrors ``<iaxkit/iaxkit.h>``: the package reaches the
protocol only through the library's exported functions.
"""

import ctypes
import ctypes.util
import os

# Event kinds (IAX_EV_*) and the names the package gives them.
KIND_NAMES = {
    0: "new", 1: "accept", 2: "hangup", 3: "reject", 4: "voice", 5: "dtmf",
    6: "timeout", 7: "lagrq", 8: "lagrp", 9: "ringing", 10: "ping", 11: "pong",
    12: "busy", 13: "answer", 14: "image", 15: "authreq", 18: "registered",
    19: "url", 20: "loadcomplete", 21: "txrel", 23: "dprep", 25: "quelch",
    26: "unquelch", 27: "unlink", 28: "linkreject", 29: "text", 30: "regrej",
    31: "linkurl", 32: "cng", 33: "poke", 34: "video", 1001: "txrej",
    1003: "txready", 1004: "authrep", 1005: "regreq", 1006: "regrel", 65535: "null",
}
EV_NEW, EV_ACCEPT, EV_HANGUP, EV_REJECT, EV_VOICE, EV_DTMF, EV_TIMEOUT = 0, 1, 2, 3, 4, 5, 6
EV_RINGING, EV_PONG, EV_BUSY, EV_ANSWER, EV_AUTHREQ = 9, 11, 12, 13, 15
EV_REGACK, EV_TEXT, EV_REGREJ, EV_NULL = 18, 29, 30, 65535

# Media formats (IAX_FORMAT_*) by the names iaxphone uses for them.
FORMATS = {
    "g723": 0x1, "gsm": 0x2, "ulaw": 0x4, "alaw": 0x8, "g726": 0x10,
    "adpcm": 0x20, "slin": 0x40, "lpc10": 0x80, "g729": 0x100,
    "speex": 0x200, "ilbc": 0x400,
}
FORMAT_NAMES = {bit: name for name, bit in FORMATS.items()}

AUTH_ALLOW_PLAINTEXT, AUTH_MD5_ONLY = 0, 1
CALLTOKEN_OFF, CALLTOKEN_OFFERED, CALLTOKEN_REQUIRED = 0, 1, 2


class Ies(ctypes.Structure):
    """struct iax_ies: the parsed information elements of an event."""

    _fields_ = [
        ("called_number", ctypes.c_void_p),
        ("calling_number", ctypes.c_void_p),
        ("calling_ani", ctypes.c_void_p),
        ("calling_name", ctypes.c_void_p),
        ("callington", ctypes.c_int32),
        ("callingtns", ctypes.c_int32),
        ("callingpres", ctypes.c_int32),
        ("called_context", ctypes.c_void_p),
        ("username", ctypes.c_void_p),
        ("password", ctypes.c_void_p),
        ("capability", ctypes.c_uint32),
        ("format", ctypes.c_uint32),
        ("codec_prefs", ctypes.c_void_p),
        ("language", ctypes.c_void_p),
        ("version", ctypes.c_int32),
        ("adsicpe", ctypes.c_uint16),
        ("dnid", ctypes.c_void_p),
        ("referring_dnis", ctypes.c_void_p),
        ("authmethods", ctypes.c_int32),
        ("challenge", ctypes.c_void_p),
        ("md5_result", ctypes.c_void_p),
        ("rsa_result", ctypes.c_void_p),
        ("apparent_address", ctypes.c_void_p),
        ("refresh", ctypes.c_uint16),
        ("dpstatus", ctypes.c_uint16),
        ("callno", ctypes.c_uint16),
        ("cause", ctypes.c_void_p),
        ("causecode", ctypes.c_uint8),
        ("unknown_command", ctypes.c_uint8),
        ("msgcount", ctypes.c_int32),
        ("autoanswer", ctypes.c_int32),
        ("musiconhold", ctypes.c_int32),
        ("transferid", ctypes.c_uint32),
        ("datetime", ctypes.c_uint32),
        ("devicetype", ctypes.c_void_p),
        ("serviceident", ctypes.c_void_p),
        ("firmwarever", ctypes.c_int32),
        ("fw_block_desc", ctypes.c_uint32),
        ("fw_block_data", ctypes.c_void_p),
        ("fw_block_data_len", ctypes.c_uint8),
        ("provisioning_version", ctypes.c_uint32),
        ("samplingrate", ctypes.c_uint16),
        ("provisioning_version_present", ctypes.c_int32),
        ("rr_jitter", ctypes.c_uint32),
        ("rr_loss", ctypes.c_uint32),
        ("rr_pkts", ctypes.c_uint32),
        ("rr_delay", ctypes.c_uint16),
        ("rr_dropped", ctypes.c_uint32),
        ("rr_ooo", ctypes.c_uint32),
    ]


class EventRecord(ctypes.Structure):
    """struct iax_event; the payload starts at the offset of ``data``."""

    _fields_ = [
        ("kind", ctypes.c_int32),
        ("subclass", ctypes.c_int32),
        ("ts", ctypes.c_uint32),
        ("session", ctypes.c_void_p),
        ("datalen", ctypes.c_int32),
        ("ies", Ies),
        ("data", ctypes.c_ubyte * 0),
    ]


DATA_OFFSET = EventRecord.data.offset


class Netstat(ctypes.Structure):
    """struct iax_netstat: one direction of a call."""

    _fields_ = [(name, ctypes.c_int32) for name in
                ("jitter", "loss_percent", "loss_count", "packets", "delay", "dropped", "ooo")]


class AmplificationStats(ctypes.Structure):
    """struct iax_amplification_stats: what the library withheld from a peer
    that had not yet proven its address."""

    _fields_ = [(name, ctypes.c_uint64) for name in
                ("limited", "bytes_received", "bytes_sent", "withheld_datagrams",
                 "withheld_bytes")]


class SockaddrIn(ctypes.Structure):
    _fields_ = [("family", ctypes.c_uint16), ("port", ctypes.c_uint16),
                ("addr", ctypes.c_ubyte * 4), ("zero", ctypes.c_ubyte * 8)]


# The hooks have exactly the POSIX types. use_errno carries errno from
# libc's sendto and recvfrom, through the Python callback, back to the
# library, which tells "nothing waiting" (EAGAIN) from a real error by it.
SENDTO_HOOK = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                               ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32, use_errno=True)
RECVFROM_HOOK = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                                 ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, use_errno=True)

_P = ctypes.c_void_p
_S = ctypes.c_char_p
_I = ctypes.c_int

# name: (result, arguments); every one of them is in the public header.
_PROTOTYPES = {
    "iax_version": (_S, []),
    "iax_init": (_I, [_I]),
    "iax_set_networking": (None, [SENDTO_HOOK, RECVFROM_HOOK]),
    "iax_enable_jitterbuffer": (None, []),
    "iax_disable_jitterbuffer": (None, []),
    "iax_set_jb_target_extra": (None, [ctypes.c_int64]),
    "iax_set_jb_adaptive": (None, [ctypes.c_double]),
    "iax_set_auth_policy": (None, [_I]),
    "iax_set_calltoken_policy": (None, [_I]),
    "iax_session_new": (_P, []),
    "iax_destroy": (None, [_P]),
    "iax_get_peer_addr": (SockaddrIn, [_P]),
    "iax_get_event": (_P, [_I]),
    "iax_time_to_next_event": (_I, []),
    "iax_event_free": (None, [_P]),
    "iax_call": (_I, [_P, _S, _S, _S, _S, _I, _I, _I]),
    "iax_pref_codec_add": (ctypes.c_char, [_P, ctypes.c_uint]),
    "iax_accept": (_I, [_P, _I]),
    "iax_answer": (_I, [_P]),
    "iax_reject": (_I, [_P, _S]),
    "iax_hangup": (_I, [_P, _S]),
    "iax_register": (_I, [_P, _S, _S, _S, _I]),
    "iax_unregister": (_I, [_P, _S, _S, _S, _S]),
    "iax_send_dtmf": (_I, [_P, ctypes.c_char]),
    "iax_send_voice": (_I, [_P, _I, _P, _I, _I]),
    "iax_send_text": (_I, [_P, _S]),
    "iax_ring_announce": (_I, [_P]),
    "iax_busy": (_I, [_P]),
    "iax_get_netstats": (_I, [_P, ctypes.POINTER(_I), ctypes.POINTER(Netstat),
                              ctypes.POINTER(Netstat)]),
}


def _candidates():
    """Where to look for the library, in order."""
    env = os.environ.get("IAXKIT_LIBRARY")
    if env:
        return [env], True
    found = []
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        from . import _location  # written by the CMake install

        found.append(os.path.normpath(os.path.join(here, _location.LIBRARY)))
    except ImportError:
        pass
    found.append(os.path.join(here, "libiaxkit.so.0"))
    found.append("libiaxkit.so.0")
    return found, False


def load():
    """Loads libiaxkit.so.0 and declares its functions; raises OSError with
    every place tried when none works."""
    paths, explicit = _candidates()
    errors = []
    for path in paths:
        if os.sep in path and not os.path.exists(path):
            errors.append(f"{path}: no such file")
            continue
        try:
            dll = ctypes.CDLL(path)
        except OSError as e:
            errors.append(str(e))
            continue
        for name, (res, args) in _PROTOTYPES.items():
            fn = getattr(dll, name)
            fn.restype = res
            fn.argtypes = args
        return dll
    hint = "IAXKIT_LIBRARY names" if explicit else "set IAXKIT_LIBRARY to the path of libiaxkit.so.0; tried"
    raise OSError(f"iaxkit: cannot load the C library ({hint}: " + "; ".join(errors) + ")")


def optional(dll, name, res, args):
    """A function that older 0.x libraries lack: None when absent."""
    fn = getattr(dll, name, None)
    if fn is not None:
        fn.restype = res
        fn.argtypes = args
    return fn


LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.sendto.restype = ctypes.c_ssize_t
LIBC.sendto.argtypes = [_I, _P, ctypes.c_size_t, _I, _P, ctypes.c_uint32]
LIBC.recvfrom.restype = ctypes.c_ssize_t
LIBC.recvfrom.argtypes = [_I, _P, ctypes.c_size_t, _I, _P, _P]
