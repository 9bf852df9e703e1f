// Voice codecs iaxphone speaks: their names, IAX2 format bits, frame sizes,
// and encoders and decoders from Debian's codec libraries. Audio is 8 kHz
// mono; each codec sends frames of its own length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <iaxkit/wire.h>

namespace iaxphone {

inline constexpr int kSampleRate = 8000;
inline constexpr int kFrameMs = 20;
inline constexpr int kFrameSamples = kSampleRate * kFrameMs / 1000;

enum class CodecKind { ulaw, alaw, slin, gsm, speex, g726, adpcm, lpc10, g729 };

struct Codec {
    std::string_view name;
    uint32_t format; // IAX2 media format bit
    CodecKind kind;
    int frame_samples; // audio in one frame iaxphone sends
    int frame_bytes;   // bytes of such a frame; 0 when it varies (Speex)
    std::string_view description;

    int frame_ms() const { return frame_samples * 1000 / kSampleRate; }
};

// Frame sizes are chosen so every frame lasts a whole number of
// milliseconds, which the library's voice timestamps count in: LPC-10's
// 22.5 ms frames travel in pairs.
inline constexpr Codec kCodecs[] = {
    {"ulaw", IAX_FORMAT_ULAW, CodecKind::ulaw, 160, 160, "G.711 mu-law, 64 kbit/s"},
    {"alaw", IAX_FORMAT_ALAW, CodecKind::alaw, 160, 160, "G.711 A-law, 64 kbit/s"},
    {"slin", IAX_FORMAT_SLINEAR, CodecKind::slin, 160, 320, "16-bit linear, 128 kbit/s"},
    {"gsm", IAX_FORMAT_GSM, CodecKind::gsm, 160, 33, "GSM full rate (libgsm), 13 kbit/s"},
    {"speex", IAX_FORMAT_SPEEX, CodecKind::speex, 160, 0, "Speex narrowband (libspeex), 15 kbit/s"},
    {"g726", IAX_FORMAT_G726, CodecKind::g726, 160, 80, "G.726-32 (spandsp), 32 kbit/s"},
    {"adpcm", IAX_FORMAT_ADPCM, CodecKind::adpcm, 160, 80, "IMA ADPCM (spandsp), 32 kbit/s"},
    {"lpc10", IAX_FORMAT_LPC10, CodecKind::lpc10, 360, 14, "LPC-10 (spandsp), 2.4 kbit/s"},
#ifdef IAXPHONE_HAVE_BCG729
    {"g729", IAX_FORMAT_G729A, CodecKind::g729, 160, 20, "G.729A (bcg729), 8 kbit/s"},
#endif
};

// Other names a codec goes by: the RFC 3551 encoding names and the common
// spellings. Names and aliases are matched without regard to case, so the
// RFC's GSM, LPC and G729 need no row of their own.
struct CodecAlias {
    std::string_view alias;
    CodecKind kind;
};

inline constexpr CodecAlias kCodecAliases[] = {
    {"PCMU", CodecKind::ulaw},    {"G711U", CodecKind::ulaw}, {"mulaw", CodecKind::ulaw},
    {"PCMA", CodecKind::alaw},    {"G711A", CodecKind::alaw}, {"L16", CodecKind::slin},
    {"G726-32", CodecKind::g726}, {"LPC", CodecKind::lpc10},  {"G729A", CodecKind::g729},
};

// Whether G.729A (bcg729, GPL-3.0) is part of this build.
inline constexpr bool kHaveG729 =
#ifdef IAXPHONE_HAVE_BCG729
    true;
#else
    false;
#endif

// Every format iaxphone can send and receive, as a capability mask.
constexpr uint32_t all_formats() {
    uint32_t mask = 0;
    for (const Codec &c : kCodecs)
        mask |= c.format;
    return mask;
}

// The codec of a name or alias (any case); null for none this build has.
const Codec *codec_by_name(std::string_view name);
// The aliases of a codec, comma-separated ("" for none).
std::string codec_aliases(const Codec &codec);
const Codec *codec_by_format(uint32_t format);

// One direction of one call: codecs keep state from frame to frame.
class Encoder {
  public:
    virtual ~Encoder() = default;
    // Encodes exactly codec.frame_samples samples into one frame (appended).
    virtual void encode(std::span<const int16_t> frame, std::vector<uint8_t> &out) = 0;
};

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Decodes a payload from the network (any length: whole frames are
    // decoded, a trailing part frame is ignored) and appends the samples.
    virtual void decode(std::span<const uint8_t> payload, std::vector<int16_t> &out) = 0;
    // The number of samples decode() would append for `payload`, where the
    // codec tells without decoding (it keeps no state); -1 where it cannot.
    // What only counts the audio need not decode it.
    virtual long samples_in(std::span<const uint8_t>) const { return -1; }
};

// Null only when the codec library fails to set up (out of memory).
std::unique_ptr<Encoder> make_encoder(const Codec &codec);
std::unique_ptr<Decoder> make_decoder(const Codec &codec);

// True for the codecs whose encoding of a frame depends on that frame alone
// (G.711, linear): a frame's bytes can then be encoded once for every call
// that sends it.
bool keeps_no_state(const Codec &codec);

// A play source (or none: silence) encoded once per codec, frame by frame
// as a call sends it (the last frame padded with silence), for the many
// calls of a run that send the same audio: their frames are the same bytes.
class EncodedPlay {
  public:
    explicit EncodedPlay(const std::vector<int16_t> *play) : play_(play) {}
    // The bytes of the frame that starts at sample `pos` of the source, as
    // an encoder of `codec` makes them; empty when the codec keeps state,
    // `pos` is not where a frame starts, or lies past the end.
    std::span<const uint8_t> frame(const Codec &codec, size_t pos);
    // A frame of silence of `codec`; empty when the codec keeps state.
    std::span<const uint8_t> silence(const Codec &codec);

  private:
    struct Encoded {
        const Codec *codec;
        std::vector<uint8_t> bytes; // every frame of the source, one after another
        std::vector<uint8_t> silence;
        size_t frame_bytes; // 0: the codec's frames vary, nothing is kept
    };
    // The codec's frames, encoded on first use; null when it keeps state.
    const Encoded *encoded(const Codec &codec);
    const std::vector<int16_t> *play_;
    std::vector<Encoded> encoded_;
};

// What a listener hears when `samples` go through the codec in frames as a
// call sends them (the last frame padded with silence), each frame decoded
// in turn.
std::vector<int16_t> through_codec(const Codec &codec, std::span<const int16_t> samples);

} // namespace iaxphone
