// iaxphone's media parts: codecs, audio files, the pcap capture and the
// signal checks that judge the demo.
#include "audio_file.h"
#include "codec.h"
#include "pcap_writer.h"
#include "signal_check.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <spandsp.h>
#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

using namespace iaxphone;
using iaxphone_test::TempDir;

namespace {

// Rounds each sample toward zero through the cast, so amp has to stay within 32767 for the result
// to fit 16 bits. Because hz is a double, hz * i / rate is never an integer division: 500 Hz at
// 16000 samples a second gives a period of 32 samples.
std::vector<int16_t> sine(double hz, int rate, int count, double amp = 8000) {
    std::vector<int16_t> v(count);
    for (int i = 0; i < count; ++i)
        v[i] = static_cast<int16_t>(amp * std::sin(2 * std::numbers::pi * hz * i / rate));
    return v;
}

// Takes the port in host byte order and ip as a dotted IPv4 literal; the port is swapped here, so
// callers must not pass it through htons themselves.
sockaddr_in addr(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// One's-complement sum that is 0xffff over a correct checksummed block.
uint16_t ones_sum(const uint8_t *p, size_t len, uint32_t sum = 0) {
    // Bytes pair up as big-endian 16-bit words, and the 32-bit sum keeps the carries until the
    // end. A caller may pass in a sum already begun over other bytes, as the UDP check below does
    // with its pseudo header.
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += (p[i] << 8) | p[i + 1];
    // A last byte without a partner counts as the high half of a word padded with zero, as the
    // Internet checksum defines it.
    if (len & 1)
        sum += p[len - 1] << 8;
    // One fold can carry again, hence a loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and a second
    // fold makes that 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

} // namespace

// How close each codec keeps the test signal's waveform (normalised
// correlation at the best lag). LPC-10 keeps the spectral envelope only, so
// its waveform is checked for energy alone.
double min_correlation(CodecKind k) {
    switch (k) {
    case CodecKind::gsm:
    case CodecKind::speex:
    case CodecKind::g729:
        return 0.85;
    case CodecKind::lpc10:
        // The lowest value a normalised correlation can take, so the comparison in the codec test
        // cannot fail for this kind.
        return -1;
    default:
        return 0.99;
    }
}

// Adds the squares in double, since two samples of -32768 would already overflow a 32-bit int.
// Empty input gives 0 instead of a division by zero.
double rms(std::span<const int16_t> v) {
    double e = 0;
    for (int16_t s : v)
        e += static_cast<double>(s) * s;
    return v.empty() ? 0 : std::sqrt(e / static_cast<double>(v.size()));
}

// Checks each codec twice: one frame straight through an encoder and a decoder for its sizes, then
// the full test signal through through_codec for its sound. The table lookups are checked in
// between.
TEST(Codec, EveryCodecCodesItsFramesAndKeepsTheSignal) {
    const std::vector<int16_t> signal = make_test_signal("1");
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(std::string(c.name));
        std::unique_ptr<Encoder> enc = make_encoder(c);
        std::unique_ptr<Decoder> dec = make_decoder(c);
        ASSERT_TRUE(enc && dec);
        std::vector<uint8_t> wire;
        std::vector<int16_t> frame(signal.begin(), signal.begin() + c.frame_samples), out;
        enc->encode(frame, wire);
        // A frame_bytes of zero marks a codec whose frames have no fixed length; for those the
        // test settles for 1 to 99 bytes.
        if (c.frame_bytes)
            EXPECT_EQ(wire.size(), static_cast<size_t>(c.frame_bytes));
        else
            EXPECT_TRUE(!wire.empty() && wire.size() < 100u) << wire.size();
        dec->decode(wire, out);
        EXPECT_EQ(out.size(), static_cast<size_t>(c.frame_samples));
        // Whole frames last whole milliseconds, as voice timestamps count.
        EXPECT_EQ(c.frame_ms() * kSampleRate / 1000, c.frame_samples);
        // Addresses are compared, not contents: a lookup has to return the entry of kCodecs
        // itself.
        EXPECT_EQ(codec_by_format(c.format), &c);
        EXPECT_EQ(codec_by_name(c.name), &c);
        EXPECT_TRUE(all_formats() & c.format);

        std::vector<int16_t> back = through_codec(c, signal);
        // Output comes in whole frames and must cover the input, so it may be longer than the
        // signal. With 160-sample frames, 1000 samples in means at least 1120 out.
        ASSERT_EQ(back.size() % static_cast<size_t>(c.frame_samples), 0u);
        ASSERT_GE(back.size(), signal.size());
        EXPECT_GE(best_match(signal, back, 800).correlation, min_correlation(c.kind));
        double ratio = rms(back) / rms(signal);
        // Wide bounds that catch near silence or wrong scaling. For LPC-10 this is the one check
        // on how the result sounds.
        EXPECT_TRUE(ratio > 0.3 && ratio < 3) << ratio;
    }
    // Whether G.729 is in the table depends on the build, so the lookup must agree with kHaveG729
    // either way.
    EXPECT_EQ(codec_by_name("g729") != nullptr, kHaveG729);
    EXPECT_EQ(codec_by_name("nosuch"), nullptr);
    EXPECT_EQ(codec_by_format(IAX_FORMAT_ILBC), nullptr);
}

// Payloads come from the network: any bytes of any length decode without a
// fault, and to no more audio than the payload can hold.
TEST(Codec, DecodersTakeAnyPayload) {
    std::vector<uint8_t> junk(1500);
    // A fixed seed makes a failure repeat with the same bytes. The unsigned product wraps by
    // definition, and the top byte is taken because the low bits of such a generator repeat after
    // few steps.
    uint32_t x = 12345;
    for (uint8_t &b : junk) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 24);
    }
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(std::string(c.name));
        // One decoder takes all the lengths in turn, so whatever state a junk payload leaves
        // behind is carried into the next decode. The output buffer is new each time, which keeps
        // the size check to a single payload.
        std::unique_ptr<Decoder> dec = make_decoder(c);
        ASSERT_TRUE(dec);
        for (size_t len : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{7}, size_t{33},
                           size_t{84}, size_t{333}, junk.size()}) {
            std::vector<int16_t> out;
            std::span<const uint8_t> p(junk.data(), len);
            dec->decode(p, out);
            EXPECT_LE(out.size(), 64u * 360u) << len;
        }
    }
}

// Pins the byte order with exact bytes: 0x1234 goes out as 12 34, and -2, which is 0xfffe, as ff
// fe. The fifth byte added before decoding has no partner and must not become a third sample.
TEST(Codec, LinearAudioIsBigEndianAndIgnoresAnOddTrailingByte) {
    const Codec &slin = *codec_by_name("slin");
    std::vector<uint8_t> wire;
    const int16_t s[] = {0x1234, -2};
    make_encoder(slin)->encode(s, wire);
    EXPECT_EQ(wire, (std::vector<uint8_t>{0x12, 0x34, 0xff, 0xfe}));
    wire.push_back(0x7f);
    std::vector<int16_t> out;
    make_decoder(slin)->decode(wire, out);
    EXPECT_EQ(out, (std::vector<int16_t>{0x1234, -2}));
}

// G.711 goes through tables: every sample and every code, appended after
// what the buffer already holds, gives spandsp's own result.
TEST(Codec, G711MatchesSpandspForEveryInput) {
    std::vector<int16_t> every(65536);
    for (int i = 0; i < 65536; ++i)
        every[i] = static_cast<int16_t>(i - 32768);
    std::vector<uint8_t> codes(256);
    for (int c = 0; c < 256; ++c)
        codes[c] = static_cast<uint8_t>(c);
    for (bool ulaw : {true, false}) {
        SCOPED_TRACE(ulaw ? "ulaw" : "alaw");
        const Codec &codec = *codec_by_name(ulaw ? "ulaw" : "alaw");
        // The byte already in the buffer shows that encode appends: it must survive, and the code
        // for every[i] is then found at i + 1. The 7 placed in pcm does the same for decode.
        std::vector<uint8_t> wire{0xaa};
        make_encoder(codec)->encode(every, wire);
        ASSERT_EQ(wire.size(), every.size() + 1);
        EXPECT_EQ(wire[0], 0xaa);
        // ASSERT stops at the first mismatch; a wrong table would otherwise report up to 65536
        // failures.
        for (size_t i = 0; i < every.size(); ++i)
            ASSERT_EQ(wire[i + 1], ulaw ? linear_to_ulaw(every[i]) : linear_to_alaw(every[i]))
                << every[i];
        std::vector<int16_t> pcm{7};
        make_decoder(codec)->decode(codes, pcm);
        ASSERT_EQ(pcm.size(), codes.size() + 1);
        EXPECT_EQ(pcm[0], 7);
        for (int c = 0; c < 256; ++c)
            ASSERT_EQ(pcm[c + 1], ulaw ? ulaw_to_linear(static_cast<uint8_t>(c))
                                       : alaw_to_linear(static_cast<uint8_t>(c)))
                << c;
    }
}

// A source encoded once gives, for a codec without state, every frame a
// call's own encoder would make from it (the last one padded with silence)
// and its silence; for a codec with state, nothing: such frames are
// encoded call by call. Positions off a frame start or past the end give
// nothing either.
TEST(Codec, EncodedPlayHoldsWhatEachCallsEncoderWouldSend) {
    const std::vector<int16_t> signal = sine(700, kSampleRate, 1000); // 6.25 frames
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(std::string(c.name));
        EncodedPlay encoded(&signal), none(nullptr);
        const auto samples = static_cast<size_t>(c.frame_samples);
        // Kept for the entire signal, as a call keeps its encoder. The silent frame is encoded by
        // a separate one, so that it leaves no trace in the state of this one.
        std::unique_ptr<Encoder> own = make_encoder(c);
        ASSERT_TRUE(own);
        std::vector<int16_t> frame(samples, 0);
        std::vector<uint8_t> silence;
        make_encoder(c)->encode(frame, silence);
        const bool once =
            c.kind == CodecKind::ulaw || c.kind == CodecKind::alaw || c.kind == CodecKind::slin;
        EXPECT_EQ(keeps_no_state(c), once);
        // Silence does not depend on the source, so the play built on a null pointer must give the
        // same bytes as the one with a signal.
        for (EncodedPlay *e : {&encoded, &none}) {
            std::span<const uint8_t> got = e->silence(c);
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
                      once ? silence : std::vector<uint8_t>{});
        }
        for (size_t pos = 0; pos < signal.size(); pos += samples) {
            // Clearing first matters for the last frame. With 160 samples a frame, position 960
            // has 40 left to copy, and the other 120 would otherwise still hold the previous
            // frame.
            std::fill(frame.begin(), frame.end(), 0);
            std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(pos),
                        std::min(samples, signal.size() - pos), frame.begin());
            std::vector<uint8_t> want;
            own->encode(frame, want);
            std::span<const uint8_t> got = encoded.frame(c, pos);
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
                      once ? want : std::vector<uint8_t>{})
                << pos;
            EXPECT_TRUE(none.frame(c, pos).empty());
        }
        EXPECT_TRUE(encoded.frame(c, samples / 2).empty());
        // The first frame start past the end: 1000 / 160 + 1 = 7 frames, so position 1120.
        EXPECT_TRUE(encoded.frame(c, (signal.size() / samples + 1) * samples).empty());
    }
}

// Where a decoder tells a payload's length in samples without decoding, it
// is what decoding would give, for payloads of any length.
TEST(Codec, SamplesCountedWithoutDecodingAreThoseDecodingGives) {
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(std::string(c.name));
        const bool counts =
            c.kind == CodecKind::ulaw || c.kind == CodecKind::alaw || c.kind == CodecKind::slin;
        // The odd lengths matter for slin, where two bytes make a sample: 161 bytes are 80 samples
        // there but 161 in G.711.
        for (size_t len : {0, 1, 33, 159, 160, 161, 320, 999}) {
            std::vector<uint8_t> payload(len);
            for (size_t i = 0; i < len; ++i)
                payload[i] = static_cast<uint8_t>(i * 37);
            std::vector<int16_t> pcm;
            make_decoder(c)->decode(payload, pcm);
            const long n = make_decoder(c)->samples_in(payload);
            // -1 is the answer of a decoder that cannot tell the length without decoding.
            EXPECT_EQ(n, counts ? static_cast<long>(pcm.size()) : -1) << len;
        }
    }
}

// Both channels carry the same sine, so mixing them must give it back unchanged. One second at 16
// kHz should come out near 8000 samples, with 16 of tolerance. The reference is just 7000 samples
// long, which leaves room to shift it by the 40 allowed.
TEST(AudioFile, StereoAt16kHzIsMixedAndResampledTo8kHzMono) {
    TempDir dir;
    std::vector<int16_t> mono16k = sine(500, 16000, 16000);
    std::vector<int16_t> stereo;
    for (int16_t s : mono16k) {
        stereo.push_back(s);
        stereo.push_back(s);
    }
    std::string err;
    ASSERT_TRUE(write_wav(dir.file("in.wav"), stereo, 16000, 2, err)) << err;
    std::vector<int16_t> got;
    ASSERT_TRUE(read_audio(dir.file("in.wav"), got, err)) << err;
    EXPECT_NEAR(static_cast<double>(got.size()), 8000.0, 16.0);
    Match m = best_match(sine(500, kSampleRate, 7000), got, 40);
    EXPECT_GT(m.correlation, 0.99);
}

TEST(AudioFile, RecordingRoundTripsExactlyAt8kHz) {
    TempDir dir;
    std::string err;
    std::vector<int16_t> in = sine(300, kSampleRate, 1000);
    {
        // The inner block destroys the writer before the file is read back.
        AudioWriter w;
        ASSERT_TRUE(w.open(dir.file("rec.wav"), err)) << err;
        w.write(in);
        // Three samples beyond a frame, so silence that is not a multiple of the frame length must
        // be written exactly too.
        w.write_silence(kFrameSamples + 3);
        EXPECT_EQ(w.samples_written(), 1000 + kFrameSamples + 3);
    }
    std::vector<int16_t> got;
    ASSERT_TRUE(read_audio(dir.file("rec.wav"), got, err)) << err;
    ASSERT_EQ(got.size(), 1000u + kFrameSamples + 3);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), got.begin()));
    EXPECT_EQ(got.back(), 0);
}

TEST(AudioFile, MissingOrNonAudioFilesFailWithTheirName) {
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // read_audio opens it.
    std::ofstream(dir.file("notes.txt")) << "not audio at all\n";
    std::vector<int16_t> got;
    // Each names the file and says what is wrong with it in words.
    const std::pair<std::string, const char *> cases[] = {
        {dir.file("missing.wav"), ": No such file or directory"},
        {dir.file("notes.txt"), ": not an audio file libsndfile can read"},
        {dir.path.string(), ": it is a directory"},
    };
    for (const auto &[path, why] : cases) {
        std::string err;
        EXPECT_FALSE(read_audio(path, got, err));
        // Matching at position 0 fixes the start of the message and leaves room for more text
        // after the reason.
        EXPECT_EQ(err.find("cannot read audio file " + path + why), 0u) << err;
    }
    AudioWriter w;
    std::string err;
    EXPECT_FALSE(w.open(dir.file("no/such/dir/rec.wav"), err));
    EXPECT_EQ(err, "cannot write audio file " + dir.file("no/such/dir/rec.wav") +
                       ": No such file or directory");
}

// Writes a datagram each way, then reads the file with libpcap and checks the headers byte by
// byte. The 15-byte payload makes the UDP part 23 bytes long, which brings in the checksum's
// padding rule.
TEST(Pcap, CaptureHoldsValidIpv4UdpPacketsAroundEachDatagram) {
    TempDir dir;
    std::string err;
    const uint8_t payload[] = {0x80, 0x01, 0x00, 0x00, 0,  0, 0, 3,
                               0,    0,    6,    1,    11, 2, 0}; // odd length
    {
        PcapWriter w;
        ASSERT_TRUE(w.open(dir.file("cap.pcap"), err)) << err;
        w.write(addr("127.0.0.1", 40000), addr("10.1.2.3", 4569), payload, sizeof payload);
        w.write(addr("10.1.2.3", 4569), addr("127.0.0.1", 40000), payload, 4);
        EXPECT_EQ(w.packets(), 2u);
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(dir.file("cap.pcap").c_str(), errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    // Raw link type: there is no link header, so data[0] is the first byte of the IPv4 header.
    EXPECT_EQ(pcap_datalink(p), DLT_RAW);
    pcap_pkthdr *hdr;
    const u_char *data;
    ASSERT_EQ(pcap_next_ex(p, &hdr, &data), 1);
    // 20 bytes of IPv4 header and 8 of UDP precede the payload, 43 bytes in all.
    ASSERT_EQ(hdr->caplen, 28 + sizeof payload);
    EXPECT_EQ(data[0], 0x45);
    EXPECT_EQ(data[9], IPPROTO_UDP);
    EXPECT_EQ((data[2] << 8) | data[3], static_cast<int>(28 + sizeof payload));
    EXPECT_EQ(ones_sum(data, 20), 0xffff) << "IPv4 header checksum";
    EXPECT_EQ((data[20] << 8) | data[21], 40000);
    EXPECT_EQ((data[22] << 8) | data[23], 4569);
    EXPECT_EQ((data[24] << 8) | data[25], static_cast<int>(8 + sizeof payload));
    // UDP's checksum also covers a pseudo header: both addresses (8 bytes from offset 12), the
    // protocol number and the UDP length. Their sum is the starting value for the sum over the UDP
    // header and payload.
    uint32_t pseudo = ones_sum(data + 12, 8) + IPPROTO_UDP + 8 + sizeof payload;
    EXPECT_EQ(ones_sum(data + 20, 8 + sizeof payload, pseudo), 0xffff) << "UDP checksum";
    EXPECT_EQ(0, std::memcmp(data + 28, payload, sizeof payload));
    ASSERT_EQ(pcap_next_ex(p, &hdr, &data), 1);
    EXPECT_EQ(hdr->caplen, 32u);
    EXPECT_EQ(data[12], 10); // source is now the far end
    // This is libpcap's code for the end of a saved file, so there is no third packet.
    EXPECT_EQ(pcap_next_ex(p, &hdr, &data), PCAP_ERROR_BREAK);
    pcap_close(p);

    PcapWriter bad;
    EXPECT_FALSE(bad.open(dir.file("no/dir/cap.pcap"), err));
    // The path once, then the reason.
    EXPECT_EQ(err, "cannot write capture file " + dir.file("no/dir/cap.pcap") +
                       ": No such file or directory");
}

TEST(SignalCheck, BestMatchFindsTheDelayAndPunishesMissingAudio) {
    std::vector<int16_t> sent = make_test_signal("");
    std::vector<int16_t> delayed(123, 0);
    delayed.insert(delayed.end(), sent.begin(), sent.end());
    Match m = best_match(sent, delayed, 400);
    EXPECT_EQ(m.lag, 123);
    EXPECT_GT(m.correlation, 0.999);

    // Half the audio is missing. If the gap counts as silence and both halves hold equal energy, a
    // normalised correlation comes to the square root of 0.5, about 0.71.
    std::vector<int16_t> half(sent.begin(), sent.begin() + sent.size() / 2);
    EXPECT_LT(best_match(sent, half, 400).correlation, 0.8);
    EXPECT_EQ(best_match(sent, {}, 400).correlation, 0.0);
    // Silence and empty input have no energy to normalise by; the result must still be a plain 0.
    std::vector<int16_t> silence(sent.size(), 0);
    EXPECT_EQ(best_match(sent, silence, 400).correlation, 0.0);
}

TEST(SignalCheck, DigitsInTheTestSignalSurviveEveryCodecButLpc10) {
    std::vector<int16_t> sent = make_test_signal("159#*0D");
    // Detection on the uncoded signal comes first, so a digit lost further down is the codec's
    // doing.
    EXPECT_EQ(detect_dtmf(sent), "159#*0D");
    // Every codec but LPC-10, which keeps no tones, carries them.
    for (const Codec &c : kCodecs)
        EXPECT_EQ(detect_dtmf(through_codec(c, sent)), c.kind == CodecKind::lpc10 ? "" : "159#*0D")
            << c.name;
    // A signal without digits must not be heard as having some.
    EXPECT_EQ(detect_dtmf(make_test_signal("")), "");
}
