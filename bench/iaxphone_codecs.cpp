// iaxphone's codecs: one frame of the demo's test signal encoded and decoded
// with the state a call keeps, per codec. BM_CodecCounted codes a fixed
// number of frames for callgrind (bench/codec_instructions.sh).
#include "codec.h"
#include "signal_check.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace iaxphone;

namespace {

constexpr int kCountedFrames = 1000;

// The codec reference is declared first because members initialise in that order and both
// factories read it.
struct Coder {
    const Codec &codec;
    std::unique_ptr<Encoder> enc = make_encoder(codec);
    std::unique_ptr<Decoder> dec = make_decoder(codec);
    std::vector<int16_t> signal = make_test_signal("159#");
    std::vector<uint8_t> wire;
    std::vector<int16_t> pcm;
    size_t pos = 0;

    explicit Coder(const Codec &c) : codec(c) {
        wire.reserve(512);
        pcm.reserve(512);
    }
};

// Kept out of line so that it stays a function of its own in the profile.
[[gnu::noinline]] void code_one_frame(Coder &c) {
    const size_t n = static_cast<size_t>(c.codec.frame_samples);
    // Wraps before a frame would run past the end, skipping a partial tail: 1000 samples in frames
    // of 160 give six frames, then restart at 0. Codec state carries on across the wrap.
    if (c.pos + n > c.signal.size())
        c.pos = 0;
    // Clearing keeps the capacity, so storage is reused between frames.
    c.wire.clear();
    c.pcm.clear();
    c.enc->encode(std::span<const int16_t>(c.signal.data() + c.pos, n), c.wire);
    c.dec->decode(c.wire, c.pcm);
    c.pos += n;
    benchmark::DoNotOptimize(c.pcm.data());
}

void BM_Codec(benchmark::State &state) {
    const Codec &codec = kCodecs[static_cast<size_t>(state.range(0))];
    state.SetLabel(std::string(codec.name));
    // Built outside the timed loop, so setup is not measured.
    Coder c(codec);
    for (auto _ : state)
        code_one_frame(c);
    state.SetItemsProcessed(state.iterations());
    state.counters["audio_ms"] = codec.frame_ms();
}

void BM_CodecCounted(benchmark::State &state) {
    const Codec &codec = kCodecs[static_cast<size_t>(state.range(0))];
    state.SetLabel(std::string(codec.name));
    Coder c(codec);
    for (auto _ : state)
        for (int i = 0; i < kCountedFrames; ++i)
            code_one_frame(c);
}

// Registers one run per index into kCodecs, which the benchmarks read back through range(0).
void each_codec(benchmark::internal::Benchmark *b) {
    for (size_t i = 0; i < std::size(kCodecs); ++i)
        b->Arg(static_cast<int64_t>(i));
}

} // namespace

BENCHMARK(BM_Codec)->Apply(each_codec);
// A single iteration fixes the work at kCountedFrames frames per codec.
BENCHMARK(BM_CodecCounted)->Apply(each_codec)->Iterations(1);
