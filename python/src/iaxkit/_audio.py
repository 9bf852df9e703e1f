"""G.711 and 16-bit linear audio, and WAV files, in plain Python.

A file is encoded once, when a call starts playing it; the per-frame work
is then only a slice of bytes. The standard library's audioop would do the
same but is gone from Python 3.13, so the tables are built here.
"""

import array
import sys
import wave

SAMPLE_RATE = 8000
FRAME_SAMPLES = 160  # 20 ms at 8 kHz

# Payload bytes of one sample, for the codecs this package can play and record.
BYTES_PER_SAMPLE = {"ulaw": 1, "alaw": 1, "slin": 2}
# Samples a payload byte stands for, for every format the package may echo.
SAMPLES_PER_BYTE = {0x4: 1.0, 0x8: 1.0, 0x40: 0.5, 0x10: 2.0, 0x20: 2.0, 0x2: 160 / 33}


def _ulaw_decode(u):
    u = ~u & 0xFF
    t = ((u & 0x0F) << 3) + 0x84
    t <<= (u & 0x70) >> 4
    return (0x84 - t) if (u & 0x80) else (t - 0x84)


def _alaw_decode(a):
    a ^= 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if (a & 0x80) else -t


def _ulaw_encode(s):
    bias, clip = 0x84, 32635
    sign = 0x80 if s < 0 else 0
    if s < 0:
        s = -s
    s = min(s, clip) + bias
    exp = 7
    mask = 0x4000
    while exp > 0 and not (s & mask):
        exp -= 1
        mask >>= 1
    mant = (s >> (exp + 3)) & 0x0F
    return ~(sign | (exp << 4) | mant) & 0xFF


def _alaw_encode(s):
    if s >= 0:
        mask = 0xD5
    else:
        mask = 0x55
        s = -s - 1
    s = min(s, 32767)
    if s < 256:
        return ((s >> 4) ^ mask) & 0xFF
    exp = 7
    while exp > 1 and not (s & (0x4000 >> (7 - exp))):
        exp -= 1
    mant = (s >> (exp + 3)) & 0x0F
    return ((exp << 4) | mant) ^ mask


_tables = {}


def _encode_table(codec):
    """Byte for each 16-bit sample (indexed by the sample as unsigned)."""
    key = ("enc", codec)
    if key not in _tables:
        fn = _ulaw_encode if codec == "ulaw" else _alaw_encode
        _tables[key] = bytes(fn(i - 65536 if i >= 32768 else i) for i in range(65536))
    return _tables[key]


def _decode_table(codec):
    key = ("dec", codec)
    if key not in _tables:
        fn = _ulaw_decode if codec == "ulaw" else _alaw_decode
        _tables[key] = array.array("h", (fn(i) for i in range(256)))
    return _tables[key]


def _pcm(samples):
    """array('h') of the samples, little-endian bytes."""
    out = array.array("h", samples)
    if sys.byteorder != "little":
        out.byteswap()
    return out


def encode(codec, pcm):
    """Encodes 16-bit samples (an array('h')) as the codec's payload bytes."""
    if codec == "slin":
        # IAX carries 16-bit linear audio big-endian.
        out = array.array("h", pcm)
        if sys.byteorder == "little":
            out.byteswap()
        return out.tobytes()
    if codec not in ("ulaw", "alaw"):
        raise ValueError(f"iaxkit: cannot encode audio as {codec!r} (ulaw, alaw or slin)")
    table = _encode_table(codec)
    return bytes(table[s & 0xFFFF] for s in pcm)


def decode(codec, payload):
    """Decodes payload bytes into an array('h') of samples."""
    if codec == "slin":
        out = array.array("h")
        out.frombytes(payload[: len(payload) // 2 * 2])
        if sys.byteorder == "little":
            out.byteswap()
        return out
    if codec not in ("ulaw", "alaw"):
        raise ValueError(f"iaxkit: cannot decode audio in {codec!r} (ulaw, alaw or slin)")
    table = _decode_table(codec)
    return array.array("h", (table[b] for b in payload))


def read_wav(path):
    """The file's audio as 8 kHz mono 16-bit samples (array('h')).

    Takes 8- or 16-bit PCM WAV at any rate and channel count: channels are
    averaged, and another rate is resampled by linear interpolation (enough
    for test signals; resample beforehand where fidelity matters).
    """
    with wave.open(str(path), "rb") as w:
        width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
        raw = w.readframes(w.getnframes())
    if width == 2:
        samples = array.array("h")
        samples.frombytes(raw[: len(raw) // 2 * 2])
        if sys.byteorder != "little":
            samples.byteswap()
    elif width == 1:
        samples = array.array("h", ((b - 128) << 8 for b in raw))
    else:
        raise ValueError(f"iaxkit: {path}: {8 * width}-bit WAV; only 8- and 16-bit PCM is read")
    if channels > 1:
        samples = array.array("h", (sum(samples[i:i + channels]) // channels
                                    for i in range(0, len(samples) - channels + 1, channels)))
    if rate != SAMPLE_RATE and len(samples) > 1:
        n = int(len(samples) * SAMPLE_RATE / rate)
        step = rate / SAMPLE_RATE
        last = len(samples) - 1
        out = array.array("h")
        for i in range(n):
            pos = i * step
            j = int(pos)
            if j >= last:
                out.append(samples[last])
                continue
            f = pos - j
            out.append(int(samples[j] * (1 - f) + samples[j + 1] * f))
        samples = out
    return samples


class WavWriter:
    """A WAV file of 8 kHz mono 16-bit samples, written frame by frame."""

    _SILENCE = bytes(2 * FRAME_SAMPLES)

    def __init__(self, path):
        # The file first: a path that cannot be written fails here, cleanly.
        self._file = open(path, "wb")
        self._w = wave.open(self._file, "wb")
        self._w.setnchannels(1)
        self._w.setsampwidth(2)
        self._w.setframerate(SAMPLE_RATE)

    def write(self, codec, payload):
        """One received payload; silence for a codec this module cannot decode."""
        if codec in BYTES_PER_SAMPLE:
            self._w.writeframesraw(_pcm(decode(codec, payload)).tobytes())
        else:
            self.silence()

    def silence(self):
        self._w.writeframesraw(self._SILENCE)

    def close(self):
        self._w.close()
        self._file.close()


def frames(codec, samples):
    """The samples encoded once and cut into 20 ms payloads (the last one
    padded with silence)."""
    if len(samples) % FRAME_SAMPLES:
        samples = array.array("h", samples)
        samples.extend([0] * (FRAME_SAMPLES - len(samples) % FRAME_SAMPLES))
    payload = encode(codec, samples)
    size = FRAME_SAMPLES * BYTES_PER_SAMPLE[codec]
    return [payload[i:i + size] for i in range(0, len(payload), size)]
