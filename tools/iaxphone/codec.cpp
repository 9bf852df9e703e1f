#include "codec.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <gsm.h>
#include <spandsp.h>
#include <speex/speex.h>
#ifdef IAXPHONE_HAVE_BCG729
// bcg729's headers declare C functions without a C++ guard.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif

namespace iaxphone {
namespace {

// Payloads come from the network: whatever their length, at most this many
// frames of one are decoded (far more than any datagram holds).
constexpr int kMaxFramesPerPayload = 64;

// ---- G.711 and linear: stateless -------------------------------------

// G.711 through tables built once from spandsp's own conversions: a call
// codes 8,000 samples a second each way, and a lookup costs a fraction of
// spandsp's per-sample arithmetic and branches. The encoder takes every
// 16-bit sample as its index (mu-law rounds negative samples on other
// bit boundaries than positive ones, so a narrower index would need a
// correction per sample). The tests check every input against spandsp.
struct G711Tables {
    uint8_t encode[2][1 << 16]; // [ulaw][sample as unsigned]
    int16_t decode[2][256];     // [ulaw][code]
};

const G711Tables &g711_tables() {
    static const G711Tables *const tables = [] {
        auto *t = new G711Tables;
        for (int i = 0; i < (1 << 16); ++i) {
            auto s = static_cast<int16_t>(static_cast<uint16_t>(i));
            t->encode[0][i] = linear_to_alaw(s);
            t->encode[1][i] = linear_to_ulaw(s);
        }
        for (int c = 0; c < 256; ++c) {
            t->decode[0][c] = alaw_to_linear(static_cast<uint8_t>(c));
            t->decode[1][c] = ulaw_to_linear(static_cast<uint8_t>(c));
        }
        return t;
    }();
    return *tables;
}

// One object serves either direction: G.711 keeps no state.
class G711Codec final : public Encoder, public Decoder {
  public:
    explicit G711Codec(bool ulaw)
        : encode_(g711_tables().encode[ulaw]), decode_(g711_tables().decode[ulaw]) {}
    void encode(std::span<const int16_t> frame, std::vector<uint8_t> &out) override {
        const size_t at = out.size();
        out.resize(at + frame.size());
        uint8_t *dst = out.data() + at;
        for (int16_t s : frame)
            *dst++ = encode_[static_cast<uint16_t>(s)];
    }
    void decode(std::span<const uint8_t> payload, std::vector<int16_t> &out) override {
        const size_t at = out.size();
        out.resize(at + payload.size());
        int16_t *dst = out.data() + at;
        for (uint8_t b : payload)
            *dst++ = decode_[b];
    }
    long samples_in(std::span<const uint8_t> payload) const override {
        return static_cast<long>(payload.size());
    }

  private:
    const uint8_t *encode_;
    const int16_t *decode_;
};

// 16-bit linear audio travels in network byte order, as other IAX2 endpoints
// send it.
class SlinEncoder final : public Encoder {
  public:
    void encode(std::span<const int16_t> frame, std::vector<uint8_t> &out) override {
        for (int16_t s : frame) {
            auto u = static_cast<uint16_t>(s);
            out.push_back(static_cast<uint8_t>(u >> 8));
            out.push_back(static_cast<uint8_t>(u & 0xff));
        }
    }
};

class SlinDecoder final : public Decoder {
  public:
    void decode(std::span<const uint8_t> payload, std::vector<int16_t> &out) override {
        for (size_t i = 0; i + 1 < payload.size(); i += 2)
            out.push_back(static_cast<int16_t>((payload[i] << 8) | payload[i + 1]));
    }
    long samples_in(std::span<const uint8_t> payload) const override {
        return static_cast<long>(payload.size() / 2);
    }
};

// ---- Codecs with fixed frames: one state, one frame at a time ---------

// Splits a payload into whole frames of `bytes` and hands each to decode_one,
// which appends `samples` samples.
template <typename F>
void each_frame(std::span<const uint8_t> payload, size_t bytes, F &&decode_one) {
    size_t frames = std::min<size_t>(payload.size() / bytes, kMaxFramesPerPayload);
    for (size_t i = 0; i < frames; ++i)
        decode_one(payload.subspan(i * bytes, bytes));
}

constexpr int kGsmFrameBytes = 33;
constexpr int kGsmFrameSamples = 160;

class GsmEncoder final : public Encoder {
  public:
    explicit GsmEncoder(gsm g) : g_(g) {}
    ~GsmEncoder() override { gsm_destroy(g_); }
    void encode(std::span<const int16_t> frame, std::vector<uint8_t> &out) override {
        gsm_signal in[kGsmFrameSamples] = {};
        std::copy_n(frame.begin(), std::min<size_t>(frame.size(), kGsmFrameSamples), in);
        gsm_byte code[kGsmFrameBytes];
        gsm_encode(g_, in, code);
        out.insert(out.end(), code, code + kGsmFrameBytes);
    }

  private:
    gsm g_;
};

class GsmDecoder final : public Decoder {
  public:
    explicit GsmDecoder(gsm g) : g_(g) {}
    ~GsmDecoder() override { gsm_destroy(g_); }
    void decode(std::span<const uint8_t> payload, std::vector<int16_t> &out) override {
        each_frame(payload, kGsmFrameBytes, [&](std::span<const uint8_t> f) {
            gsm_byte code[kGsmFrameBytes];
            std::memcpy(code, f.data(), kGsmFrameBytes);
            gsm_signal pcm[kGsmFrameSamples] = {};
            // A frame libgsm refuses (bad magic) plays as silence.
            if (gsm_decode(g_, code, pcm) != 0)
                std::fill(std::begin(pcm), std::end(pcm), 0);
            out.insert(out.end(), pcm, pcm + kGsmFrameSamples);
        });
    }

  private:
    gsm g_;
};

// G.726-32 packs its 4-bit codes with the first in the low bits (RFC 3551).
constexpr int kG726Rate = 32000;

class G726Codec final : public Encoder, public Decoder {
  public:
    explicit G726Codec(g726_state_t *s) : s_(s) {}
    ~G726Codec() override { g726_free(s_); }
    void encode(std::span<const int16_t> frame, std::vector<uint8_t> &out) override {
        uint8_t code[kFrameSamples];
        size_t done = 0;
        while (done < frame.size()) {
            int n = static_cast<int>(std::min<size_t>(frame.size() - done, kFrameSamples));
            int bytes = g726_encode(s_, code, frame.data() + done, n);
            out.insert(out.end(), code, code + bytes);
            done += static_cast<size_t>(n);
        }
    }
    void decode(std::span<const uint8_t> payload, std::vector<int16_t> &out) override {
        each_frame(payload, kFrameSamples / 2, [&](std::span<const uint8_t> f) {
            int16_t pcm[kFrameSamples];
            int n = g726_decode(s_, pcm, f.data(), static_cast<int>(f.size()));
            out.insert(out.end(), pcm, pcm + std::clamp(n, 0, kFrameSamples));
        });
        // each_frame leaves a part frame: G.726 has no frames, so decode it too.
        size_t rest = payload.size() % (kFrameSamples / 2);
        if (rest && payload.size() / (kFrameSamples / 2) < kMaxFramesPerPayload) {
            int16_t pcm[kFrameSamples];
            int n = g726_decode(s_, pcm, payload.data() + payload.size() - rest,
                                static_cast<int>(rest));
            out.insert(out.end(), pcm, pcm + std::clamp(n, 0, kFrameSamples));
        }
    }

  private:
    g726_state_t *s_;
};

// IMA ADPCM as the library's voice durations count it: 4 bits a sample and
// no block header, the state running on from frame to frame. spandsp codes
// it as DVI4 blocks, whose 4-byte header (predictor, step index, a zero)
// holds the state at the block's start: the encoder drops it, and the
// decoder puts back the state it reached, tracked from the codes as the
// codec defines it.
class AdpcmCodec final : public Encoder, public Decoder {
  public:
    explicit AdpcmCodec(ima_adpcm_state_t *s) : s_(s) {}
    ~AdpcmCodec() override { ima_adpcm_free(s_); }
    void encode(std::span<const int16_t> frame, std::vector<uint8_t> &out) override {
        uint8_t block[kHeaderBytes + kFrameSamples / 2 + 1];
        int n = static_cast<int>(std::min<size_t>(frame.size(), kFrameSamples));
        int bytes = ima_adpcm_encode(s_, block, frame.data(), n);
        if (bytes > kHeaderBytes)
            out.insert(out.end(), block + kHeaderBytes, block + bytes);
    }
    void decode(std::span<const uint8_t> payload, std::vector<int16_t> &out) override {
        // A payload longer than a datagram's worth is cut.
        size_t codes = std::min(payload.size(), kMaxCodeBytes);
        if (codes == 0)
            return;
        uint8_t block[kHeaderBytes + kMaxCodeBytes];
        auto last = static_cast<uint16_t>(last_);
        block[0] = static_cast<uint8_t>(last >> 8);
        block[1] = static_cast<uint8_t>(last & 0xff);
        block[2] = static_cast<uint8_t>(index_);
        block[3] = 0;
        std::memcpy(block + kHeaderBytes, payload.data(), codes);
        int16_t pcm[2 * kMaxCodeBytes];
        int n = ima_adpcm_decode(s_, pcm, block, static_cast<int>(kHeaderBytes + codes));
        n = std::clamp(n, 0, static_cast<int>(std::size(pcm)));
        out.insert(out.end(), pcm, pcm + n);
        // The predictor ends on the last sample; the step index follows the
        // codes, first the high nibble of each byte.
        if (n > 0)
            last_ = pcm[n - 1];
        for (size_t i = 0; i < codes; ++i)
            for (int code : {payload[i] >> 4, payload[i] & 0xf})
                index_ = std::clamp(index_ + kIndexStep[code & 7], 0, kMaxIndex);
    }

  private:
    static constexpr int kHeaderBytes = 4;
    static constexpr size_t kMaxCodeBytes = 1024;
    static constexpr int kMaxIndex = 88;
    static constexpr int kIndexStep[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    ima_adpcm_state_t *s_;
    int16_t last_ = 0;
    int index_ = 0;
};

constexpr int kLpc10FrameBytes = 7;
constexpr int kLpc10FrameSamples = 180;

class Lpc10Encoder final : public Encoder {
  public:
    explicit Lpc10Encoder(lpc10_encode_state_t *s) : s_(s) {}
    ~Lpc10Encoder() override { lpc10_encode_free(s_); }
    void encode(std::span<const int16_t> frame, std::vector<uint8_t> &out) override {
        size_t whole = frame.size() / kLpc10FrameSamples * kLpc10FrameSamples;
        std::vector<uint8_t> code(whole / kLpc10FrameSamples * kLpc10FrameBytes);
        int bytes = lpc10_encode(s_, code.data(), frame.data(), static_cast<int>(whole));
        out.insert(out.end(), code.begin(), code.begin() + std::max(bytes, 0));
    }

  private:
    lpc10_encode_state_t *s_;
};

class Lpc10Decoder final : public Decoder {
  public:
    explicit Lpc10Decoder(lpc10_decode_state_t *s) : s_(s) {}
    ~Lpc10Decoder() override { lpc10_decode_free(s_); }
    void decode(std::span<const uint8_t> payload, std::vector<int16_t> &out) override {
        each_frame(payload, kLpc10FrameBytes, [&](std::span<const uint8_t> f) {
            int16_t pcm[kLpc10FrameSamples];
            int n = lpc10_decode(s_, pcm, f.data(), kLpc10FrameBytes);
            out.insert(out.end(), pcm, pcm + std::clamp(n, 0, kLpc10FrameSamples));
        });
    }

  private:
    lpc10_decode_state_t *s_;
};

// ---- Speex narrowband: frames of varying size in one bit stream -------

constexpr int kSpeexQuality = 8; // 15 kbit/s
constexpr int kSpeexMaxBytes = 200;
constexpr unsigned kSpeexLastNarrowbandMode = 8;

class SpeexEncoder final : public Encoder {
  public:
    explicit SpeexEncoder(void *st) : st_(st) {
        int q = kSpeexQuality;
        speex_encoder_ctl(st_, SPEEX_SET_QUALITY, &q);
        speex_bits_init(&bits_);
    }
    ~SpeexEncoder() override {
        speex_bits_destroy(&bits_);
        speex_encoder_destroy(st_);
    }
    void encode(std::span<const int16_t> frame, std::vector<uint8_t> &out) override {
        spx_int16_t in[kFrameSamples] = {};
        std::copy_n(frame.begin(), std::min<size_t>(frame.size(), kFrameSamples), in);
        speex_bits_reset(&bits_);
        speex_encode_int(st_, in, &bits_);
        char code[kSpeexMaxBytes];
        int bytes = speex_bits_write(&bits_, code, sizeof code);
        out.insert(out.end(), code, code + bytes);
    }

  private:
    void *st_;
    SpeexBits bits_;
};

class SpeexDecoder final : public Decoder {
  public:
    explicit SpeexDecoder(void *st) : st_(st) { speex_bits_init(&bits_); }
    ~SpeexDecoder() override {
        speex_bits_destroy(&bits_);
        speex_decoder_destroy(st_);
    }
    void decode(std::span<const uint8_t> payload, std::vector<int16_t> &out) override {
        if (payload.empty())
            return;
        speex_bits_read_from(&bits_, reinterpret_cast<const char *>(payload.data()),
                             static_cast<int>(std::min<size_t>(payload.size(), 4096)));
        // Frames follow each other until the bits run out (a frame needs at
        // least its 5-bit mode) or something that is not a narrowband frame
        // comes: a wideband layer, in-band data, a terminator or a bad mode.
        // Those are not handed to libspeex, which would print a notice on
        // standard error for each corrupt one a peer sends.
        for (int i = 0; i < kMaxFramesPerPayload && speex_bits_remaining(&bits_) >= 5; ++i) {
            unsigned head = speex_bits_peek_unsigned(&bits_, 5);
            if ((head & 0x10) != 0 || (head & 0xf) > kSpeexLastNarrowbandMode)
                break;
            spx_int16_t pcm[kFrameSamples];
            if (speex_decode_int(st_, &bits_, pcm) != 0)
                break;
            out.insert(out.end(), pcm, pcm + kFrameSamples);
        }
    }

  private:
    void *st_;
    SpeexBits bits_;
};

// ---- G.729A (optional): 10 ms frames of 10 bytes ----------------------

#ifdef IAXPHONE_HAVE_BCG729
constexpr int kG729FrameBytes = 10;
constexpr int kG729FrameSamples = 80;

class G729Encoder final : public Encoder {
  public:
    explicit G729Encoder(bcg729EncoderChannelContextStruct *c) : c_(c) {}
    ~G729Encoder() override { closeBcg729EncoderChannel(c_); }
    void encode(std::span<const int16_t> frame, std::vector<uint8_t> &out) override {
        for (size_t off = 0; off + kG729FrameSamples <= frame.size(); off += kG729FrameSamples) {
            uint8_t code[kG729FrameBytes];
            uint8_t len = 0;
            bcg729Encoder(c_, frame.data() + off, code, &len);
            out.insert(out.end(), code, code + std::min<int>(len, kG729FrameBytes));
        }
    }

  private:
    bcg729EncoderChannelContextStruct *c_;
};

class G729Decoder final : public Decoder {
  public:
    explicit G729Decoder(bcg729DecoderChannelContextStruct *c) : c_(c) {}
    ~G729Decoder() override { closeBcg729DecoderChannel(c_); }
    void decode(std::span<const uint8_t> payload, std::vector<int16_t> &out) override {
        each_frame(payload, kG729FrameBytes, [&](std::span<const uint8_t> f) {
            int16_t pcm[kG729FrameSamples];
            bcg729Decoder(c_, f.data(), kG729FrameBytes, 0, 0, 0, pcm);
            out.insert(out.end(), pcm, pcm + kG729FrameSamples);
        });
    }

  private:
    bcg729DecoderChannelContextStruct *c_;
};
#endif

// Owns a codec library's state, or is null when the library could not make
// one.
template <typename T, typename S>
std::unique_ptr<T> own(S *state) {
    return state ? std::make_unique<T>(state) : nullptr;
}

g726_state_t *new_g726() {
    return g726_init(nullptr, kG726Rate, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
}

ima_adpcm_state_t *new_adpcm() {
    return ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
}

using EncoderPtr = std::unique_ptr<Encoder>;
using DecoderPtr = std::unique_ptr<Decoder>;

struct Factory {
    CodecKind kind;
    EncoderPtr (*encoder)();
    DecoderPtr (*decoder)();
};

constexpr Factory kFactories[] = {
    {CodecKind::ulaw, []() -> EncoderPtr { return std::make_unique<G711Codec>(true); },
     []() -> DecoderPtr { return std::make_unique<G711Codec>(true); }},
    {CodecKind::alaw, []() -> EncoderPtr { return std::make_unique<G711Codec>(false); },
     []() -> DecoderPtr { return std::make_unique<G711Codec>(false); }},
    {CodecKind::slin, []() -> EncoderPtr { return std::make_unique<SlinEncoder>(); },
     []() -> DecoderPtr { return std::make_unique<SlinDecoder>(); }},
    {CodecKind::gsm, []() -> EncoderPtr { return own<GsmEncoder>(gsm_create()); },
     []() -> DecoderPtr { return own<GsmDecoder>(gsm_create()); }},
    {CodecKind::speex,
     []() -> EncoderPtr { return own<SpeexEncoder>(speex_encoder_init(&speex_nb_mode)); },
     []() -> DecoderPtr { return own<SpeexDecoder>(speex_decoder_init(&speex_nb_mode)); }},
    {CodecKind::g726, []() -> EncoderPtr { return own<G726Codec>(new_g726()); },
     []() -> DecoderPtr { return own<G726Codec>(new_g726()); }},
    {CodecKind::adpcm, []() -> EncoderPtr { return own<AdpcmCodec>(new_adpcm()); },
     []() -> DecoderPtr { return own<AdpcmCodec>(new_adpcm()); }},
    {CodecKind::lpc10,
     []() -> EncoderPtr { return own<Lpc10Encoder>(lpc10_encode_init(nullptr, 0)); },
     []() -> DecoderPtr { return own<Lpc10Decoder>(lpc10_decode_init(nullptr, 0)); }},
#ifdef IAXPHONE_HAVE_BCG729
    {CodecKind::g729, []() -> EncoderPtr { return own<G729Encoder>(initBcg729EncoderChannel(0)); },
     []() -> DecoderPtr { return own<G729Decoder>(initBcg729DecoderChannel()); }},
#endif
};

} // namespace

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

const Codec *codec_of_kind(CodecKind kind) {
    for (const Codec &c : kCodecs)
        if (c.kind == kind)
            return &c;
    return nullptr;
}

} // namespace

const Codec *codec_by_name(std::string_view name) {
    for (const Codec &c : kCodecs)
        if (same_name(c.name, name))
            return &c;
    for (const CodecAlias &a : kCodecAliases)
        if (same_name(a.alias, name))
            return codec_of_kind(a.kind); // null when the build lacks it (G.729A)
    return nullptr;
}

std::string codec_aliases(const Codec &codec) {
    std::string out;
    for (const CodecAlias &a : kCodecAliases)
        if (a.kind == codec.kind)
            out += (out.empty() ? "" : ", ") + std::string(a.alias);
    return out;
}

const Codec *codec_by_format(uint32_t format) {
    for (const Codec &c : kCodecs)
        if (c.format == format)
            return &c;
    return nullptr;
}

std::unique_ptr<Encoder> make_encoder(const Codec &codec) {
    for (const Factory &f : kFactories)
        if (f.kind == codec.kind)
            return f.encoder();
    return nullptr;
}

std::unique_ptr<Decoder> make_decoder(const Codec &codec) {
    for (const Factory &f : kFactories)
        if (f.kind == codec.kind)
            return f.decoder();
    return nullptr;
}

bool keeps_no_state(const Codec &codec) {
    return codec.kind == CodecKind::ulaw || codec.kind == CodecKind::alaw ||
           codec.kind == CodecKind::slin;
}

const EncodedPlay::Encoded *EncodedPlay::encoded(const Codec &codec) {
    if (!keeps_no_state(codec))
        return nullptr;
    for (const Encoded &e : encoded_)
        if (e.codec == &codec)
            return e.frame_bytes ? &e : nullptr;
    const auto samples = static_cast<size_t>(codec.frame_samples);
    Encoded e{&codec, {}, {}, 0};
    if (std::unique_ptr<Encoder> enc = make_encoder(codec)) {
        std::vector<int16_t> one(samples, 0);
        enc->encode(one, e.silence);
        const size_t count = play_ ? play_->size() : 0;
        size_t frames = 0;
        for (size_t off = 0; off < count; off += samples, ++frames) {
            const size_t n = std::min(samples, count - off);
            std::fill(one.begin(), one.end(), 0);
            std::copy_n(play_->begin() + static_cast<std::ptrdiff_t>(off), n, one.begin());
            enc->encode(one, e.bytes);
        }
        if (!e.silence.empty() && e.bytes.size() == frames * e.silence.size())
            e.frame_bytes = e.silence.size();
    }
    encoded_.push_back(std::move(e));
    return encoded_.back().frame_bytes ? &encoded_.back() : nullptr;
}

std::span<const uint8_t> EncodedPlay::frame(const Codec &codec, size_t pos) {
    const Encoded *e = encoded(codec);
    const auto samples = static_cast<size_t>(codec.frame_samples);
    if (!e || !play_ || pos >= play_->size() || pos % samples != 0)
        return {};
    return std::span<const uint8_t>(e->bytes).subspan(pos / samples * e->frame_bytes,
                                                      e->frame_bytes);
}

std::span<const uint8_t> EncodedPlay::silence(const Codec &codec) {
    const Encoded *e = encoded(codec);
    return e ? std::span<const uint8_t>(e->silence) : std::span<const uint8_t>();
}

std::vector<int16_t> through_codec(const Codec &codec, std::span<const int16_t> samples) {
    std::vector<int16_t> out;
    std::unique_ptr<Encoder> enc = make_encoder(codec);
    std::unique_ptr<Decoder> dec = make_decoder(codec);
    if (!enc || !dec)
        return out;
    std::vector<int16_t> frame(static_cast<size_t>(codec.frame_samples));
    std::vector<uint8_t> wire;
    for (size_t off = 0; off < samples.size(); off += frame.size()) {
        size_t n = std::min(frame.size(), samples.size() - off);
        std::fill(frame.begin(), frame.end(), 0);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(off), n, frame.begin());
        wire.clear();
        enc->encode(frame, wire);
        dec->decode(wire, out);
    }
    return out;
}

} // namespace iaxphone
