// iaxphone's voice decoders over payloads from the network: the first byte
// picks the codec, then each payload is a length byte and that many bytes,
// all fed in turn to one decoder (its state runs on from one to the next,
// as in a call). No payload may make a decoder read past it or return
// unbounded audio, and a second fresh decoder fed the same payloads gives
// the same samples: a decoder depends on nothing but what it was given.
#include "codec.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

using namespace iaxphone;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const Codec &codec = kCodecs[data[0] % std::size(kCodecs)];
    std::unique_ptr<Decoder> dec = make_decoder(codec);
    std::unique_ptr<Decoder> twin = make_decoder(codec);
    if (!dec || !twin)
        return 0;
    std::vector<int16_t> out, twin_out;
    size_t pos = 1;
    while (pos < size) {
        size_t len = std::min<size_t>(data[pos], size - pos - 1);
        ++pos;
        // An exact-size copy, so that a read past the payload is caught.
        std::vector<uint8_t> payload(data + pos, data + pos + len);
        out.clear();
        dec->decode(payload, out);
        // Decoders stop after 64 frames of a payload (LPC-10 pairs are the
        // longest frames); codecs without frames give two samples a byte.
        if (out.size() > std::max<size_t>(64 * 360, 2 * len))
            std::abort();
        twin_out.clear();
        twin->decode(payload, twin_out);
        if (twin_out != out)
            std::abort();
        pos += len;
    }
    return 0;
}
