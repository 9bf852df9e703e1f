// A voice frame over real loopback sockets, against the floor the system
// sets: one process, the library in socket mode with two sessions calling
// each other (iax_send_voice, then iax_get_event(1) until the voice event,
// then iax_event_free), and, measured in the same run in alternating
// blocks, a raw UDP ping-pong of a datagram of the same size (sendto, poll,
// recvfrom). Both take three system calls a frame; the counter `ratio` is
// the library's time per frame over the raw one.
//   strace -f -c bench_engine_voice_socket   counts the system calls.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <iaxkit/iaxkit.h>

#include "engine/state.h"

namespace {

constexpr int kPayload = 160;
constexpr int kBlock = 256;

sockaddr_in loopback(uint16_t port_network_order) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port_network_order;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket that sends to itself: the raw floor.
struct raw_loop {
    int fd = -1;
    sockaddr_in self{};
    bool open() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in any = loopback(0);
        socklen_t len = sizeof self;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) != 0)
            return false;
        return true;
    }
    ~raw_loop() {
        if (fd >= 0)
            ::close(fd);
    }
    // The raw frame: the 4-byte header and the payload, out and back in.
    bool frame(unsigned char *buf) {
        if (::sendto(fd, buf, kPayload + 4, 0, reinterpret_cast<sockaddr *>(&self), sizeof self) !=
            kPayload + 4)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            return false;
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        return ::recvfrom(fd, buf, 65536, 0, reinterpret_cast<sockaddr *>(&from), &fromlen) ==
               kPayload + 4;
    }
};

bool library_frame(iax_session *caller, const unsigned char *voice) {
    if (iax_send_voice(caller, IAX_FORMAT_ULAW, voice, kPayload, kPayload) <= 0)
        return false;
    for (int i = 0; i < 8; ++i) {
        iax_event *e = iax_get_event(1);
        if (!e)
            continue;
        const bool voice_out = e->kind == IAX_EV_VOICE && e->datalen == kPayload;
        iax_event_free(e);
        if (voice_out)
            return true;
    }
    return false;
}

// Reads until nothing more is waiting (the set-up's replies).
void settle() {
    while (iax_event *e = iax_get_event(0))
        iax_event_free(e);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LoopbackVoiceAgainstRawUdp(benchmark::State &state) {
    iax::library_reset();
    iax_disable_jitterbuffer();
    const int port = iax_init(-1);
    raw_loop raw;
    if (port <= 0 || !raw.open()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    iax_session *caller = iax_session_new();
    char dest[64];
    std::snprintf(dest, sizeof dest, "127.0.0.1:%d/100", port);
    iax_call(caller, "1", "bench", dest, nullptr, 0, IAX_FORMAT_ULAW, IAX_FORMAT_ULAW);
    unsigned char voice[kPayload];
    std::memset(voice, 0x55, sizeof voice);
    unsigned char raw_buf[65536];
    std::memset(raw_buf, 0x55, kPayload + 4);
    // Set-up and the first (full) voice frame.
    for (int i = 0; i < 50; ++i) {
        library_frame(caller, voice);
        settle();
    }
    double raw_s = 0, lib_s = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i)
            if (!raw.frame(raw_buf))
                state.SkipWithError("raw frame lost");
        raw_s += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i)
            if (!library_frame(caller, voice))
                state.SkipWithError("voice frame lost");
        lib_s += seconds_since(t0);
        frames += kBlock;
    }
    state.counters["raw_ns"] = 1e9 * raw_s / static_cast<double>(frames);
    state.counters["lib_ns"] = 1e9 * lib_s / static_cast<double>(frames);
    state.counters["ratio"] = lib_s / raw_s;
    iax::library_reset();
}
BENCHMARK(BM_LoopbackVoiceAgainstRawUdp)->Unit(benchmark::kMillisecond);

} // namespace
