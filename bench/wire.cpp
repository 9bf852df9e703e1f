// Building and parsing the payload of a typical call request (ten
// elements), and tracing a full frame into a hook that discards the text.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>

#include <iaxkit/wire.h>

#include "support/fake_network.h"
#include "wire/frame.h"

namespace {

void discard(const char *text) {
    benchmark::DoNotOptimize(text);
}

void build_call_request(iax_ie_data *d) {
    std::memset(d, 0, sizeof *d);
    iax_ie_append_short(d, IAX_IE_VERSION, 2);
    iax_ie_append_str(d, IAX_IE_CALLING_NUMBER, "100");
    iax_ie_append_str(d, IAX_IE_CALLING_NAME, "Desk");
    iax_ie_append_int(d, IAX_IE_FORMAT, IAX_FORMAT_ULAW);
    iax_ie_append_int(d, IAX_IE_CAPABILITY, IAX_FORMAT_ULAW | IAX_FORMAT_ALAW);
    iax_ie_append_str(d, IAX_IE_USERNAME, "u7");
    iax_ie_append_str(d, IAX_IE_CALLED_NUMBER, "200");
    iax_ie_append_str(d, IAX_IE_DNID, "200");
    iax_ie_append_str(d, IAX_IE_CALLED_CONTEXT, "inside");
    iax_ie_append_str(d, IAX_IE_CODEC_PREFS, "DC");
}

void BM_BuildCallRequest(benchmark::State &state) {
    iax_ie_data d;
    for (auto _ : state) {
        build_call_request(&d);
        benchmark::DoNotOptimize(d.used);
    }
}
BENCHMARK(BM_BuildCallRequest);

// Parsing terminates texts in place, which changes the payload, so every
// round parses a fresh copy (about 60 bytes, a small part of the time).
void BM_ParseCallRequest(benchmark::State &state) {
    iax_ie_data d;
    build_call_request(&d);
    unsigned char work[IAX_IEDATA_SIZE + 1];
    iax_ies ies;
    for (auto _ : state) {
        std::memcpy(work, d.bytes, static_cast<size_t>(d.used));
        benchmark::DoNotOptimize(iax_parse_ies(&ies, work, d.used));
        benchmark::DoNotOptimize(ies.username);
    }
}
BENCHMARK(BM_ParseCallRequest);

void BM_TraceCallRequestFrame(benchmark::State &state) {
    iax_set_output(discard);
    iax_ie_data d;
    build_call_request(&d);
    unsigned char frame[IAX_FULL_HEADER_SIZE + IAX_IEDATA_SIZE];
    iax::full_header_fields h;
    h.scallno = IAX_FLAG_FULL | 1;
    h.ts = 3;
    h.type = IAX_FRAME_IAX;
    h.subclass_byte = IAX_CMD_NEW;
    iax::write_full_header(frame, sizeof frame, h);
    std::memcpy(frame + IAX_FULL_HEADER_SIZE, d.bytes, static_cast<size_t>(d.used));
    const struct sockaddr_in addr = iaxtest::make_addr("192.0.2.10", 4569);
    for (auto _ : state)
        iax_showframe(nullptr, reinterpret_cast<const iax_header *>(frame), 0, &addr, d.used);
}
BENCHMARK(BM_TraceCallRequestFrame);

} // namespace
