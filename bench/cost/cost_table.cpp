// The cost table: each path the library's users pay for, measured one row
// at a time, beside a floor that does only the unavoidable work (a plain
// UDP send and receive, speexdsp's jitter buffer). bench/cost_table.sh runs
// every row natively for times and under callgrind for instructions, and
// prints the whole table; run alone, a row prints its own figures:
//   bench_cost_table ROW [OPS]
// Each row's measured loop is one function, cost_row_<row>, never inlined,
// so that callgrind can collect it alone. The rows in the library run in
// hook mode on an in-memory ring with a stepped clock (no system call and
// no real time in the figure); the ring's hooks and the clock are named in
// bench/cost_table.sh, which subtracts them.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <iaxkit/iaxkit.h>

#include "../../fuzz/harness.h"
#include "../../tests/support/voice_loop.h"
#include "engine/memory.h"

#ifdef IAXKIT_HAVE_SPEEXDSP
#include <speex/speex_jitter.h>
#endif

namespace {

// The library's allocations through its seam, while counting.
struct alloc_count {
    unsigned long allocs = 0, frees = 0;
    bool on = false;
};
alloc_count g_allocs;
iax::allocator g_platform;

void *count_malloc(std::size_t n) {
    g_allocs.allocs += g_allocs.on;
    return g_platform.malloc(n);
}
void *count_calloc(std::size_t c, std::size_t n) {
    g_allocs.allocs += g_allocs.on;
    return g_platform.calloc(c, n);
}
void *count_realloc(void *p, std::size_t n) {
    g_allocs.allocs += g_allocs.on;
    return g_platform.realloc(p, n);
}
void count_free(void *p) {
    g_allocs.frees += g_allocs.on && p;
    g_platform.free(p);
}
void install_counter() {
    g_platform = iax::allocator_ops();
    iax::allocator_ops() = {count_malloc, count_calloc, count_realloc, count_free};
}

unsigned char g_voice[160];

void advance_us(long long us) {
    timeval &t = harness::g_now;
    const long long at = static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec + us;
    t.tv_sec = static_cast<time_t>(at / 1000000);
    t.tv_usec = static_cast<suseconds_t>(at % 1000000);
}

// A library in hook mode on the ring: the caller sessions send from
// 127.0.0.2, the rest of the library answers from 127.0.0.1.
void start_library(bool jitter_buffer) {
    harness::begin();
    harness::quiet_output();
    // The jitter buffer's trace stays off, as it is unless an application
    // asks for it: formatting it would be most of the buffer's cost.
    jb_setoutput(nullptr, nullptr, nullptr);
    voice_loop::reset();
    iax_set_networking(voice_loop::library_send, voice_loop::loop_recv);
    iax_set_peer_session_limit(0);
    if (!jitter_buffer)
        iax_disable_jitterbuffer();
    std::memset(g_voice, 0x55, sizeof g_voice);
}

// Runs the loop until it gives nothing; the answering side accepts and
// answers each NEW. Returns the events seen.
int drain() {
    int events = 0;
    while (iax_event *e = iax_get_event(0)) {
        ++events;
        if (e->kind == IAX_EV_NEW) {
            iax_accept(e->session, 0x4);
            iax_answer(e->session);
        }
        iax_event_free(e);
    }
    return events;
}

iax_session *place_call() {
    iax_session *s = iax_session_new();
    if (!s)
        return nullptr;
    iax_set_sendto(s, voice_loop::caller_send);
    if (iax_call(s, "1", "bench", "127.0.0.1/100", nullptr, 0, 0x4, 0x4) < 0)
        return nullptr;
    return s;
}

// One call, set up and talking: its first (full) voice frame is behind it
// and the jitter buffer has settled.
iax_session *talking_call() {
    iax_session *s = place_call();
    drain();
    for (int i = 0; i < 200; ++i) {
        harness::advance_ms(20);
        iax_send_voice(s, 0x4, g_voice, sizeof g_voice, 160);
        drain();
    }
    return s;
}

struct result {
    long ops = 0;
    double ns = 0;    // the measured loop's wall time
    double extra = 0; // a row's own figure (bytes per session, ...)
    const char *extra_name = nullptr;
};

// Runs the measured loop `fn` with the allocation count on, and its wall
// time into `r`.
template <class Fn>
auto measure(result &r, Fn fn) {
    g_allocs.on = true;
    const auto t0 = std::chrono::steady_clock::now();
    auto got = fn();
    const auto t1 = std::chrono::steady_clock::now();
    g_allocs.on = false;
    r.ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    return got;
}

// ---- the floors --------------------------------------------------------

// A mini frame's worth (164 bytes) sent on one loopback socket and read on
// another: the system calls a datagram cannot do without.
__attribute__((noinline)) long cost_row_udp(int tx, int rx, const sockaddr_in &to, long ops) {
    unsigned char buf[164] = {};
    long got = 0;
    for (long i = 0; i < ops; ++i) {
        buf[0] = static_cast<unsigned char>(i);
        if (sendto(tx, buf, sizeof buf, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
            continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        got += recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl) > 0;
    }
    return got;
}

result row_udp(long ops) {
    const int tx = socket(AF_INET, SOCK_DGRAM, 0), rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = harness::addr_of("127.0.0.1", 0);
    socklen_t len = sizeof at;
    if (tx < 0 || rx < 0 || bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof at) < 0 ||
        getsockname(rx, reinterpret_cast<sockaddr *>(&at), &len) < 0) {
        std::perror("udp");
        std::exit(1);
    }
    result r;
    r.ops = measure(r, [&] { return cost_row_udp(tx, rx, at, ops); });
    close(tx);
    close(rx);
    return r;
}

// A steady stream of 20 ms frames with a few milliseconds of jitter, put
// into a jitter buffer and played on a 20 ms clock: ours (jb_put, jb_get)
// and speexdsp's.
int jitter_of(long i) {
    return static_cast<int>((i * 7919) % 9);
}

__attribute__((noinline)) long cost_row_jb(jb_buffer *jb, long ops) {
    long played = 0;
    for (long i = 0; i < ops; ++i) {
        const long now = i * 20 + 60;
        jb_put(jb, g_voice, JB_FRAME_VOICE, 20, i * 20, now - 60 + jitter_of(i));
        jb_frame f{};
        played += jb_get(jb, &f, now, 20) == JB_RESULT_OK;
    }
    return played;
}

result row_jb(long ops) {
    jb_buffer *jb = jb_new();
    cost_row_jb(jb, 500); // settled
    result r;
    r.ops = ops;
    measure(r, [&] { return cost_row_jb(jb, ops); });
    jb_frame f{};
    while (jb_getall(jb, &f) == JB_RESULT_OK) {
    }
    jb_destroy(jb);
    return r;
}

#ifdef IAXKIT_HAVE_SPEEXDSP
__attribute__((noinline)) long cost_row_speexdsp(JitterBuffer *jb, long ops) {
    long played = 0;
    for (long i = 0; i < ops; ++i) {
        JitterBufferPacket in{};
        in.data = reinterpret_cast<char *>(g_voice);
        in.len = sizeof g_voice;
        in.timestamp = static_cast<spx_uint32_t>(i * 20);
        in.span = 20;
        jitter_buffer_put(jb, &in);
        char out_bytes[160];
        JitterBufferPacket out{};
        out.data = out_bytes;
        out.len = sizeof out_bytes;
        played += jitter_buffer_get(jb, &out, 20, nullptr) == JITTER_BUFFER_OK;
        jitter_buffer_tick(jb);
    }
    return played;
}

result row_speexdsp(long ops) {
    JitterBuffer *jb = jitter_buffer_init(20);
    cost_row_speexdsp(jb, 500);
    result r;
    r.ops = ops;
    measure(r, [&] { return cost_row_speexdsp(jb, ops); });
    jitter_buffer_destroy(jb);
    return r;
}
#endif

// ---- the library ---------------------------------------------------------

// A voice frame sent on the caller's session and read on the answering one
// (through its jitter buffer or straight) until the application holds the
// voice frame that is due and the link is empty, each event released as it
// comes. The read that finds nothing, which ends an application's loop, is
// the idle rows' figure. Keep-alives fall in as they would in a call (a PING
// each way every 10 s, some 4 allocations each in 500 frames). Returns the
// voice frames that came out.
__attribute__((noinline)) long cost_row_voice(iax_session *caller, long ops) {
    long out = 0;
    for (long i = 0; i < ops; ++i) {
        harness::advance_ms(20);
        iax_send_voice(caller, 0x4, g_voice, sizeof g_voice, 160);
        bool voice = false;
        while (!voice || voice_loop::g_head != voice_loop::g_tail) {
            iax_event *e = iax_get_event(0);
            if (!e)
                break;
            voice |= e->kind == IAX_EV_VOICE && e->datalen > 0;
            iax_event_free(e);
        }
        out += voice;
    }
    return out;
}

// An iax_get_event that finds nothing to do (nothing due, nothing to read)
// while a call talks: the call an application's read loop ends on.
__attribute__((noinline)) long cost_row_idle(long ops) {
    long none = 0;
    for (long i = 0; i < ops; ++i)
        none += iax_get_event(0) == nullptr;
    return none;
}

result row_idle(bool jitter_buffer, long ops) {
    start_library(jitter_buffer);
    talking_call();
    result r;
    r.ops = ops;
    r.extra = static_cast<double>(measure(r, [&] { return cost_row_idle(ops); })) /
              static_cast<double>(ops);
    r.extra_name = "empty_per_read";
    harness::end();
    return r;
}

result row_voice(bool jitter_buffer, long ops) {
    start_library(jitter_buffer);
    iax_session *caller = talking_call();
    result r;
    r.ops = ops;
    r.extra = static_cast<double>(measure(r, [&] { return cost_row_voice(caller, ops); })) /
              static_cast<double>(ops);
    r.extra_name = "voice_out_per_frame";
    harness::end();
    return r;
}

// A DTMF full frame from the caller, its ACK from the answering side, and
// the caller's side taking the ACK (which ends the retransmission).
__attribute__((noinline)) long cost_row_dtmf(iax_session *caller, long ops) {
    long events = 0;
    for (long i = 0; i < ops; ++i) {
        harness::advance_ms(20);
        iax_send_dtmf(caller, '5');
        events += drain();
    }
    return events;
}

result row_dtmf(bool jitter_buffer, long ops) {
    start_library(jitter_buffer);
    iax_session *caller = talking_call();
    cost_row_dtmf(caller, 100); // the pools, if any, are warm
    result r;
    r.ops = ops;
    measure(r, [&] { return cost_row_dtmf(caller, ops); });
    harness::end();
    return r;
}

// Calls set up one after another to their answer (NEW, ACCEPT, ANSWER and
// three ACKs), every one staying up.
__attribute__((noinline)) long cost_row_setup(long calls) {
    long up = 0;
    for (long i = 0; i < calls; ++i) {
        up += place_call() != nullptr;
        drain();
        harness::advance_ms(1);
    }
    return up;
}

result row_setup(bool jitter_buffer, long calls) {
    start_library(jitter_buffer);
    // The first call pays for OpenSSL's and the tables' first use.
    cost_row_setup(1);
    result r;
    r.ops = measure(r, [&] { return cost_row_setup(calls); });
    harness::end();
    return r;
}

// A NEW that offers call tokens (an empty CALLTOKEN element), at a library
// that requires them: it is answered with a fresh token and keeps nothing.
std::vector<uint8_t> make_new() {
    std::vector<uint8_t> b = {0x80, 0x05, 0, 0, 0, 0, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW};
    b.insert(b.end(), {IAX_IE_VERSION, 2, 0, 2, IAX_IE_CALLED_NUMBER, 3, '1', '0', '0'});
    b.insert(b.end(), {IAX_IE_FORMAT, 4, 0, 0, 0, 4, IAX_IE_CAPABILITY, 4, 0, 0, 0, 4});
    b.insert(b.end(), {IAX_IE_CALLTOKEN, 0});
    return b;
}

__attribute__((noinline)) long cost_row_calltoken(const std::vector<uint8_t> &datagram, long ops) {
    long answered = 0;
    for (long i = 0; i < ops; ++i) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(static_cast<uint16_t>(1024 + i % 60000));
        from.sin_addr.s_addr = htonl(0x0a010000u | static_cast<uint32_t>(i / 60000));
        iax_event *e = iax_net_process(datagram.data(), static_cast<int>(datagram.size()), &from);
        if (e)
            iax_event_free(e);
        answered += voice_loop::g_tail - voice_loop::g_head;
        voice_loop::g_head = voice_loop::g_tail;
    }
    return answered;
}

result row_calltoken(long ops) {
    start_library(true);
    iax_init(0);
    iax_set_networking(voice_loop::library_send, voice_loop::loop_recv);
    iax_set_calltoken_policy(IAX_CALLTOKEN_REQUIRED);
    const std::vector<uint8_t> datagram = make_new();
    cost_row_calltoken(datagram, 10);
    result r;
    r.ops = ops;
    r.extra = static_cast<double>(measure(r, [&] { return cost_row_calltoken(datagram, ops); })) /
              static_cast<double>(ops);
    r.extra_name = "answers_per_new";
    harness::end();
    return r;
}

// Heap in use per session while 500 calls (1,000 sessions) talk, each
// frame played out of its jitter buffer (or handed out as it comes).
result row_memory(bool jitter_buffer, long calls) {
    start_library(jitter_buffer);
    const size_t before = mallinfo2().uordblks;
    std::vector<iax_session *> callers;
    for (long i = 0; i < calls; ++i) {
        callers.push_back(place_call());
        drain();
    }
    for (int round = 0; round < 25; ++round)
        for (iax_session *s : callers) {
            advance_us(20000 / calls);
            iax_send_voice(s, 0x4, g_voice, sizeof g_voice, 160);
            drain();
        }
    const size_t after = mallinfo2().uordblks;
    result r;
    r.ops = 2 * calls;
    r.extra = static_cast<double>(after - before) / static_cast<double>(2 * calls);
    r.extra_name = "heap_bytes_per_session";
    harness::end();
    return r;
}

// Mini frames spread over `calls` talking calls, each through its jitter
// buffer: the wall time per frame, against the same with one call, shows
// what the lookups of a large table cost in cache misses.
__attribute__((noinline)) long cost_row_scale(const std::vector<iax_session *> &callers, long ops) {
    long events = 0;
    const long long step = 20000 / static_cast<long long>(callers.size());
    for (long i = 0; i < ops; ++i) {
        advance_us(step > 0 ? step : 1);
        iax_send_voice(callers[static_cast<size_t>(i) % callers.size()], 0x4, g_voice,
                       sizeof g_voice, 160);
        events += drain();
    }
    return events;
}

result row_scale(long calls, long ops) {
    start_library(true);
    std::vector<iax_session *> callers;
    for (long i = 0; i < calls; ++i) {
        callers.push_back(place_call());
        drain();
        advance_us(100);
    }
    cost_row_scale(callers, 25 * calls); // every call past its first frame
    result r;
    r.ops = ops;
    measure(r, [&] { return cost_row_scale(callers, ops); });
    harness::end();
    return r;
}

struct row {
    const char *name;
    long default_ops;
    result (*run)(long ops);
};

const row kRows[] = {
    {"udp", 200000, row_udp},
    {"jb", 200000, row_jb},
#ifdef IAXKIT_HAVE_SPEEXDSP
    {"speexdsp", 200000, row_speexdsp},
#endif
    {"voice_off", 100000, [](long n) { return row_voice(false, n); }},
    {"voice_on", 100000, [](long n) { return row_voice(true, n); }},
    {"idle_off", 100000, [](long n) { return row_idle(false, n); }},
    {"idle_on", 100000, [](long n) { return row_idle(true, n); }},
    {"dtmf", 50000, [](long n) { return row_dtmf(true, n); }},
    // The same with the jitter buffer off: the answering side's buffer, idle
    // since the talk stopped, conceals a 20 ms gap every digit in the row
    // above, which is no part of a digit's own cost.
    {"dtmf_off", 50000, [](long n) { return row_dtmf(false, n); }},
    {"setup_10", 10, [](long n) { return row_setup(true, n); }},
    {"setup_1000", 1000, [](long n) { return row_setup(true, n); }},
    // The same with the jitter buffer off.
    {"setup_off_1000", 1000, [](long n) { return row_setup(false, n); }},
    {"calltoken", 50000, row_calltoken},
    {"memory_1000", 500, [](long n) { return row_memory(true, n); }},
    // Without the jitter buffer: what the buffer and the frames it holds weigh
    // is the difference.
    {"memory_off_1000", 500, [](long n) { return row_memory(false, n); }},
    {"scale_1", 2000000, [](long n) { return row_scale(1, n); }},
    {"scale_10000", 2000000, [](long n) { return row_scale(10000, n); }},
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROW [OPS]\nrows:", argv[0]);
        for (const row &r : kRows)
            std::fprintf(stderr, " %s", r.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    for (const row &r : kRows) {
        if (std::strcmp(r.name, argv[1]) != 0)
            continue;
        const long ops = argc > 2 ? std::atol(argv[2]) : r.default_ops;
        install_counter();
        const result got = r.run(ops);
        const double ns = got.ns;
        std::printf(
            "row=%s ops=%ld ns_per_op=%.1f allocs_per_op=%.2f frees_per_op=%.2f", r.name, got.ops,
            ns / static_cast<double>(got.ops ? got.ops : 1),
            static_cast<double>(g_allocs.allocs) / static_cast<double>(got.ops ? got.ops : 1),
            static_cast<double>(g_allocs.frees) / static_cast<double>(got.ops ? got.ops : 1));
        if (got.extra_name)
            std::printf(" %s=%.1f", got.extra_name, got.extra);
        std::printf("\n");
        return 0;
    }
    std::fprintf(stderr, "no row %s\n", argv[1]);
    return 2;
}
