// What one session may hold queued for playout, with the jitter buffer on.
// A caller that sent media faster than real time grew its session's buffer
// without end (5,000 frames after 12 s at ten times real time), and the text
// and HANGUP it sent afterwards waited behind all of it; now what is queued
// stays within the bound, and so does the wait. Calls that jitter, stall
// and burst within what real links do lose nothing to the bound.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/session.h"
#include "jitter/buffer.h"
#include "support/library_fixture.h"
#include "support/manual_clock.h"
#include "support/payload_ies.h"
#include "support/scripted_peer.h"

namespace {

using iaxtest::Bytes;
using iaxtest::FrameView;
using iaxtest::ManualClock;

constexpr int kCallerCall = 91;
constexpr int kBoundMs = 5000;
constexpr size_t kBoundFrames = 256;

// The bytes the engine holds from its heap, through its allocator seam.
struct LiveBytes {
    static inline long long live = 0;
    static void *on_malloc(std::size_t n) { return note(std::malloc(n)); }
    static void *on_calloc(std::size_t c, std::size_t n) { return note(std::calloc(c, n)); }
    static void *on_realloc(void *p, std::size_t n) {
        live -= p ? static_cast<long long>(malloc_usable_size(p)) : 0;
        return note(std::realloc(p, n));
    }
    static void on_free(void *p) {
        live -= p ? static_cast<long long>(malloc_usable_size(p)) : 0;
        std::free(p);
    }
    static void *note(void *p) {
        live += p ? static_cast<long long>(malloc_usable_size(p)) : 0;
        return p;
    }
    LiveBytes() {
        live = 0;
        iax::allocator_ops() = {on_malloc, on_calloc, on_realloc, on_free};
    }
    ~LiveBytes() { iax::allocator_restore(); }
};

class MediaBound : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        net->set_routing(false);
        caller = std::make_unique<iaxtest::ScriptedPeer>(*net, net->addr(1), kCallerCall);
        caller->send_iax(0, IAX_CMD_NEW,
                         iaxtest::Ies()
                             .u16(IAX_IE_VERSION, 2)
                             .str(IAX_IE_CALLED_NUMBER, "100")
                             .u32(IAX_IE_FORMAT, IAX_FORMAT_ULAW)
                             .u32(IAX_IE_CAPABILITY, IAX_FORMAT_ULAW),
                         3);
        pump(40);
        ASSERT_NE(callee, nullptr);
    }
    void TearDown() override {
        caller.reset();
        LibraryTest::TearDown();
    }
    void drain() {
        for (iax_event *e; (e = iax_get_event(0)) != nullptr;) {
            if (e->kind == IAX_EV_NEW && !callee) {
                callee = e->session;
                EXPECT_GE(iax_accept(callee, IAX_FORMAT_ULAW), 0) << iax_errstr;
                EXPECT_GE(iax_answer(callee), 0) << iax_errstr;
            } else if (e->kind == IAX_EV_VOICE && e->datalen > 0) {
                ++voice_played;
            } else if (e->kind == IAX_EV_TEXT && text_at < 0) {
                text_at = ManualClock::elapsed_ms();
            } else if (e->kind == IAX_EV_HANGUP && hangup_at < 0) {
                hangup_at = ManualClock::elapsed_ms();
                callee_ended = true;
            }
            iax_event_free(e);
        }
        const auto got = caller->received();
        for (; acked < got.size(); ++acked)
            if (got[acked].view.kind == FrameView::Full && !got[acked].view.is_iax(IAX_CMD_ACK))
                caller->ack(got[acked]);
    }
    void pump(int ms) {
        for (int t = 0; t < ms; t += 5) {
            drain();
            ManualClock::advance_ms(5);
        }
        drain();
    }
    size_t queued() const {
        return callee_ended || !callee->jb ? 0 : static_cast<size_t>(callee->jb->info.count_queued);
    }
    // A voice frame of `ms` stamped `ts`: a mini frame while the stamp's
    // upper half stays, else a full one.
    void send_voice(uint32_t ts, int ms = 20) {
        Bytes voice(static_cast<size_t>(8 * ms), 0xff);
        if (first_voice || (ts >> 16) != (last_ts >> 16)) {
            caller->send_full(callee->callno, IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, ts);
        } else {
            Bytes mini(4 + voice.size(), 0xff);
            mini[0] = uint8_t(kCallerCall >> 8);
            mini[1] = uint8_t(kCallerCall);
            mini[2] = uint8_t(ts >> 8);
            mini[3] = uint8_t(ts);
            net->inject(net->addr(1), mini.data(), mini.size());
        }
        first_voice = false;
        last_ts = ts;
    }
    // The caller's text and HANGUP, stamped `ts`; returns when they went.
    int64_t send_text_and_hangup(uint32_t ts) {
        const Bytes text = {'h', 'i', 0};
        caller->send_full(callee->callno, IAX_FRAME_TEXT, 0, text, ts);
        caller->send_full(callee->callno, IAX_FRAME_IAX, IAX_CMD_HANGUP, {}, ts + 1);
        return ManualClock::elapsed_ms();
    }

    std::unique_ptr<iaxtest::ScriptedPeer> caller;
    iax_session *callee = nullptr;
    bool callee_ended = false;
    size_t acked = 0;
    bool first_voice = true;
    uint32_t last_ts = 0;
    size_t voice_played = 0;
    int64_t text_at = -1;
    int64_t hangup_at = -1;
};

// Ten frames every 20 ms for 12 s: at most the bound's frames are queued at
// any time, the heap stops growing once the bound is reached, most of the
// real-time share still plays, the refused frames are reported as dropped,
// and the text and HANGUP sent after the burst come out within the bound's
// time.
TEST_F(MediaBound, TenTimesRealTimeStaysWithinTheBound) {
    LiveBytes heap;
    size_t most = 0;
    long long live_at_6s = 0, most_live_after = 0;
    uint32_t ts = 20;
    for (int tick = 0; tick < 600; ++tick) {
        for (int k = 0; k < 10; ++k, ts += 20)
            send_voice(ts);
        pump(20);
        most = std::max(most, queued());
        if (tick == 300)
            live_at_6s = LiveBytes::live;
        if (tick > 300)
            most_live_after = std::max(most_live_after, LiveBytes::live);
    }
    EXPECT_LE(most, kBoundFrames);
    // Without the bound the second six seconds added 2,700 frames more to
    // the queue, 1.3 MB of the engine's heap (2.6 MB at 12 s; 0.1 MB now).
    EXPECT_LE(most_live_after - live_at_6s, 64 * 1024);
    EXPECT_GE(voice_played, 550u);
    iax_netstat local{}, remote{};
    int rtt = 0;
    ASSERT_EQ(iax_get_netstats(callee, &rtt, &local, &remote), 0);
    EXPECT_GT(local.dropped, 4000);

    const int64_t sent_at = send_text_and_hangup(ts);
    pump(2 * kBoundMs);
    ASSERT_GE(text_at, 0) << "the text never came";
    ASSERT_GE(hangup_at, text_at) << "the HANGUP never came";
    EXPECT_LE(hangup_at - sent_at, kBoundMs + 100);
}

// Video has no timeline the buffer could start again, so it is held to the
// count alone: ten frames every 20 ms stamped as they go fill 256 and no
// more, and those beyond are counted as dropped.
TEST_F(MediaBound, AVideoFloodIsHeldToTheCount) {
    uint32_t ts = 20;
    size_t most = 0;
    for (int tick = 0; tick < 200; ++tick) {
        for (int k = 0; k < 10; ++k, ts += 20)
            caller->send_full(callee->callno, IAX_FRAME_VIDEO, 0x90, Bytes(200, 0x11), ts);
        pump(20);
        most = std::max(most, queued());
    }
    EXPECT_LE(most, kBoundFrames);
    EXPECT_GE(most, kBoundFrames - 10);
    EXPECT_GT(callee->rx_media_over_bound, 1000u);
}

// ---- Real links within the bound -------------------------------------------

struct LinkCase {
    const char *what;
    int frame_ms;
    int jitter_ms;   // each frame is late by a uniform draw of 0 to this
    int stall_ms;    // frames sent during this stall, 5 s in, arrive at its end
    int lead_ms = 0; // the caller starts by sending this much at once, then stays that far ahead
};

void PrintTo(const LinkCase &c, std::ostream *os) {
    *os << c.what;
}

class RealLinks : public MediaBound, public testing::WithParamInterface<LinkCase> {};

// Thirty seconds of voice: the bound drops nothing, nearly all of it plays,
// and the HANGUP after it comes out within the bound's time.
TEST_P(RealLinks, TheBoundDropsNothing) {
    const LinkCase &c = GetParam();
    constexpr int kSeconds = 30;
    const int frames = kSeconds * 1000 / c.frame_ms;
    constexpr int kStallAt = 5000;
    struct Arrival {
        int64_t at;
        int index;
    };
    std::vector<Arrival> arrivals;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> late(0, c.jitter_ms);
    for (int i = 0; i < frames; ++i) {
        int64_t at = std::max<int64_t>(0, int64_t{i} * c.frame_ms - c.lead_ms) + late(rng);
        if (at >= kStallAt && at < kStallAt + c.stall_ms)
            at = kStallAt + c.stall_ms;
        arrivals.push_back({at, i});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival &a, const Arrival &b) { return a.at < b.at; });
    const int64_t start = ManualClock::elapsed_ms();
    size_t next = 0;
    while (next < arrivals.size()) {
        for (; next < arrivals.size() && arrivals[next].at <= ManualClock::elapsed_ms() - start;
             ++next)
            send_voice(static_cast<uint32_t>(20 + arrivals[next].index * c.frame_ms), c.frame_ms);
        pump(5);
    }
    pump(2000);
    EXPECT_EQ(callee->rx_media_over_bound, 0u);
    // What the buffer itself gives up after a stall or a lead is the same
    // with the bound and without it.
    EXPECT_GE(voice_played, static_cast<size_t>(frames) * 9 / 10);
    const int64_t sent_at = send_text_and_hangup(static_cast<uint32_t>(20 + frames * c.frame_ms));
    pump(2 * kBoundMs);
    ASSERT_GE(hangup_at, 0) << "the HANGUP never came";
    EXPECT_LE(hangup_at - sent_at, kBoundMs);
}

std::string link_name(const testing::TestParamInfo<LinkCase> &info) {
    std::string name;
    for (const char *p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(JitterStallsAndLeads, RealLinks,
                         testing::Values(LinkCase{"Jitter300Ms20MsFrames", 20, 300, 0},
                                         LinkCase{"Jitter1000Ms10MsFrames", 10, 1000, 0},
                                         LinkCase{"Jitter500Ms60MsFrames", 60, 500, 0},
                                         LinkCase{"AStallOf2500MsThenItsBurst", 20, 40, 2500},
                                         LinkCase{"AStallOf4500MsThenItsBurst", 20, 40, 4500},
                                         LinkCase{"ACallerThatLeadsBy4000Ms", 20, 40, 0, 4000},
                                         LinkCase{"ACallerThatLeadsBy4800Ms", 20, 0, 0, 4800},
                                         LinkCase{"ALeadOf3000MsAndJitterOf800Ms", 30, 800, 0,
                                                  3000}),
                         link_name);

} // namespace
