// Datagrams from addresses the library does not know: only a NEW opens a
// session (within the peer session limit), a POKE gets one bare PONG, and
// nothing else creates state or draws a reply.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>

#include "support/same_addr.h"
#include "engine/memory.h"
#include "engine/session.h"
#include "engine/state.h"
#include "support/fake_network.h"
#include "support/frame_view.h"
#include "support/library_fixture.h"
#include "support/payload_ies.h"
#include "support/scripted_peer.h"

namespace {

using iaxtest::Bytes;
using iaxtest::FrameView;
using iaxtest::full_frame;
using iaxtest::make_addr;
using iaxtest::ManualClock;

class UnknownPeerTest : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        net->set_routing(false);
    }
    // Hands one datagram in as the application's own reader would.
    void from(const sockaddr_in &addr, const Bytes &b) {
        if (iax_event *e = iax_net_process(b.data(), int(b.size()), &addr))
            iax_event_free(e);
        release_events();
    }
    static void release_events() {
        for (iax_event *e; (e = iax_get_event(0)) && e->kind != IAX_EV_NULL;)
            iax_event_free(e);
    }
    // A NEW from `caller` (caller's call number 77), handed in; returns it.
    Bytes call_from(const sockaddr_in &caller) {
        const Bytes ies =
            iaxtest::Ies().u16(IAX_IE_VERSION, 2).str(IAX_IE_CALLED_NUMBER, "100").bytes;
        const Bytes b = full_frame(77, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, ies);
        if (iax_event *e = iax_net_process(b.data(), int(b.size()), &caller))
            iax_event_free(e);
        return b;
    }
    // The session of the NEW the loop hands out next, or null.
    static iax_session *next_new() {
        iax_session *s = nullptr;
        for (int i = 0; i < 10 && !s; ++i, ManualClock::advance_ms(5))
            if (iax_event *e = iax_get_event(0)) {
                if (e->kind == IAX_EV_NEW)
                    s = e->session;
                iax_event_free(e);
            }
        return s;
    }
    // The session of the NEW the loop hands out, accepted and answered.
    static iax_session *accept_and_answer() {
        iax_session *s = next_new();
        if (s && (iax_accept(s, 4) < 0 || iax_answer(s) < 0))
            return nullptr;
        return s;
    }
    size_t bytes_sent() const {
        size_t n = 0;
        for (const auto &d : net->sent())
            n += d.bytes.size();
        return n;
    }
};

// A storm of PINGs used to leave a session per datagram, each with a jitter
// buffer and a keep-alive probing the (forgeable) source for ever.
TEST_F(UnknownPeerTest, OnlyANewOpensASession) {
    const sockaddr_in stranger = make_addr("198.51.100.7", 4569);
    const struct {
        const char *what;
        Bytes datagram;
    } cases[] = {
        {"PING", full_frame(9, 0, 5, 0, 0, IAX_FRAME_IAX, IAX_CMD_PING)},
        {"ACK", full_frame(9, 0, 5, 0, 0, IAX_FRAME_IAX, IAX_CMD_ACK)},
        {"LAGRQ", full_frame(9, 0, 5, 0, 0, IAX_FRAME_IAX, IAX_CMD_LAGRQ)},
        {"REGREQ", full_frame(9, 0, 5, 0, 0, IAX_FRAME_IAX, IAX_CMD_REGREQ,
                              iaxtest::Ies().str(IAX_IE_USERNAME, "x").bytes)},
        {"unknown command", full_frame(9, 0, 5, 0, 0, IAX_FRAME_IAX, 99)},
        {"voice", full_frame(9, 0, 5, 0, 0, IAX_FRAME_VOICE, 4, Bytes(160, 0xff))},
        {"answer", full_frame(9, 0, 5, 0, 0, IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER)},
        {"text", full_frame(9, 0, 5, 0, 0, IAX_FRAME_TEXT, 0, Bytes{'h', 'i', 0})},
        {"bare header", Bytes{0x80, 9, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}},
        {"mini frame", Bytes{0, 9, 0, 5, 1, 2, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        from(stranger, c.datagram);
        EXPECT_EQ(iax::session_count(), 0);
        EXPECT_TRUE(net->sent().empty());
        EXPECT_EQ(iax_time_to_next_event(), -1);
    }
    from(stranger, full_frame(9, 0, 5, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
                              iaxtest::Ies().u16(IAX_IE_VERSION, 2).bytes));
    EXPECT_EQ(iax::session_count(), 1);
    EXPECT_EQ(iax::peer_session_count(), 1);
}

// A NEW is parsed before anything is made for it: one whose elements do not
// parse used to leave a session with no timer, no event and no owner.
TEST_F(UnknownPeerTest, AMalformedNewCreatesNothingAndGetsNoAnswer) {
    const Bytes good = iaxtest::Ies().u16(IAX_IE_VERSION, 2).str(IAX_IE_CALLED_NUMBER, "100").bytes;
    const struct {
        const char *what;
        Bytes elements;
    } cases[] = {
        {"a length past the end", Bytes{IAX_IE_CALLED_NUMBER, 9, '1', '0'}},
        {"a lone element number", Bytes{IAX_IE_CALLED_NUMBER}},
        {"a cut element", Bytes(good.begin(), good.end() - 1)},
        {"one stray trailing byte",
         [&] {
             Bytes b = good;
             b.push_back(IAX_IE_VERSION);
             return b;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        from(make_addr("198.51.100.7", 4569),
             full_frame(9, 0, 5, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, c.elements));
        EXPECT_EQ(iax::session_count(), 0);
        EXPECT_TRUE(net->sent().empty());
        EXPECT_EQ(iax_time_to_next_event(), -1);
    }
}

// A caller that asks for encryption goes on in clear, as with a peer that
// never heard of it; only the debug log says so.
TEST_F(UnknownPeerTest, ANewAskingForEncryptionGoesOnInClear) {
    const Bytes ies = iaxtest::Ies()
                          .u16(IAX_IE_VERSION, 2)
                          .u16(IAX_IE_ENCRYPTION, 1)
                          .str(IAX_IE_ENCKEY, "k")
                          .bytes;
    const Bytes b = full_frame(9, 0, 5, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, ies);
    const sockaddr_in caller = make_addr("198.51.100.7", 4569);
    iax_enable_debug();
    testing::internal::CaptureStderr();
    if (iax_event *e = iax_net_process(b.data(), int(b.size()), &caller))
        iax_event_free(e);
    auto events = iaxtest::run_for(10, 5);
    const std::string log = testing::internal::GetCapturedStderr();
    iax_disable_debug();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_NEW);
    iaxtest::free_events(events);
    EXPECT_NE(log.find("asks for encryption (methods 0x1), which this library does not support"),
              std::string::npos)
        << log;
}

// A call a peer opens and the application leaves alone is rejected and freed
// by its deadline, and the application hears of it as IAX_EV_REJECT; one the
// application took stays.
TEST_F(UnknownPeerTest, AnUnansweredCallIsRejectedAndFreedByItsDeadline) {
    EXPECT_EQ(iax_set_unanswered_timeout(-1), -1);
    EXPECT_EQ(iax::state().unanswered_timeout_ms, 30000);
    ASSERT_EQ(iax_set_unanswered_timeout(1000), 0);
    const sockaddr_in left = make_addr("198.51.100.9", 5000);
    const sockaddr_in taken = make_addr("198.51.100.9", 5001);
    const Bytes ies = iaxtest::Ies().u16(IAX_IE_VERSION, 2).bytes;
    iax_session *left_s = nullptr, *taken_s = nullptr;
    for (const sockaddr_in *a : {&left, &taken}) {
        const Bytes b = full_frame(ntohs(a->sin_port), 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, ies);
        iax_net_process(b.data(), int(b.size()), a);
        iax_event *e = nullptr;
        for (int i = 0; i < 100 && !e; ++i, ManualClock::advance_ms(5))
            if ((e = iax_get_event(0)) && e->kind != IAX_EV_NEW) {
                iax_event_free(e);
                e = nullptr;
            }
        ASSERT_NE(e, nullptr);
        (a == &left ? left_s : taken_s) = e->session;
        iax_event_free(e);
    }
    ASSERT_GE(iax_accept(taken_s, 4), 0);
    auto events = iaxtest::run_for(1500, 50);
    EXPECT_EQ(iax::peer_session_count(), 1);
    EXPECT_TRUE(iax::session_is_live(taken_s));
    EXPECT_FALSE(iax::session_is_live(left_s));
    int rejects = 0;
    for (iax_event *e : events)
        if (e->kind == IAX_EV_REJECT) {
            ++rejects;
            EXPECT_EQ(e->session, left_s);
        }
    EXPECT_EQ(rejects, 1);
    iaxtest::free_events(events);
    size_t no_answer = 0;
    for (const auto &d : net->sent()) {
        FrameView v = FrameView::parse(d.bytes);
        if (v.is_iax(IAX_CMD_REJECT)) {
            ++no_answer;
            EXPECT_EQ(iaxtest::text_of(v.payload, IAX_IE_CAUSE), "No answer");
            EXPECT_TRUE(iaxtest::same_addr(d.to, left));
        }
    }
    EXPECT_EQ(no_answer, 1u);
}

// Until a caller proves its address, what the library sends it stays within
// three times what it sent: a NEW from a forged source cannot make us
// stream voice and keep-alives at a victim. Its first acknowledgement lifts
// the limit. The application reads what was withheld in the session's
// address-proof figures.
TEST_F(UnknownPeerTest, AnUnprovenCallerDrawsAtMostThreeTimesWhatItSent) {
    const sockaddr_in caller = make_addr("198.51.100.9", 5000);
    const Bytes new_frame = call_from(caller);
    iax_session *s = accept_and_answer();
    ASSERT_NE(s, nullptr);
    const uint8_t voice[160] = {};
    for (int i = 0; i < 50; ++i) {
        ManualClock::advance_ms(20);
        EXPECT_GE(iax_send_voice(s, 4, voice, 160, 160), 0);
    }
    for (int i = 0; i < 40; ++i) // small enough to fill the last gap
        EXPECT_GE(iax_send_dtmf(s, '5'), 0);
    EXPECT_LE(bytes_sent(), 3 * new_frame.size());
    iax_amplification_stats st{};
    ASSERT_EQ(iax_get_amplification_stats(s, &st, sizeof st), 0);
    EXPECT_EQ(st.limited, 1u);
    EXPECT_EQ(st.bytes_received, new_frame.size());
    EXPECT_EQ(st.bytes_sent, bytes_sent());
    EXPECT_GE(st.withheld_datagrams, 50u) << "the voice, at least, was withheld";
    EXPECT_GE(st.withheld_bytes, 50u * 164);
    // The caller's copy of the ACCEPT was lost: until it gets one it cannot
    // acknowledge anything, so the voice and digits above must have left
    // room for the ACCEPT's retransmission.
    net->clear_sent();
    for (int i = 0; i < 200; ++i) {
        ManualClock::advance_ms(10);
        release_events();
    }
    bool accept_again = false;
    for (const auto &d : net->sent())
        accept_again |= FrameView::parse(d.bytes).is_iax(IAX_CMD_ACCEPT);
    EXPECT_TRUE(accept_again) << "the ACCEPT starved by what came after it";
    // The caller acknowledges the ACCEPT and the ANSWER: voice flows, and
    // the figures keep what happened before.
    ASSERT_EQ(iax_get_amplification_stats(s, &st, sizeof st), 0);
    const uint64_t withheld = st.withheld_datagrams;
    const Bytes ack = full_frame(77, s->callno, 10, 1, 2, IAX_FRAME_IAX, IAX_CMD_ACK);
    if (iax_event *e = iax_net_process(ack.data(), int(ack.size()), &caller))
        iax_event_free(e);
    const size_t before = net->sent().size();
    ManualClock::advance_ms(20);
    EXPECT_EQ(iax_send_voice(s, 4, voice, 160, 160), 164);
    EXPECT_EQ(net->sent().size(), before + 1);
    ASSERT_EQ(iax_get_amplification_stats(s, &st, sizeof st), 0);
    EXPECT_EQ(st.limited, 0u);
    EXPECT_EQ(st.withheld_datagrams, withheld);
}

// A call the application took from a caller that never acknowledges
// anything still ends on the retransmission time-out, as any call whose peer
// falls silent: the copies the budget withholds count as tries.
TEST_F(UnknownPeerTest, AnAcceptedCallWhoseCallerNeverAcknowledgesTimesOut) {
    const Bytes new_frame = call_from(make_addr("198.51.100.9", 5000));
    iax_session *s = accept_and_answer();
    ASSERT_NE(s, nullptr);
    int timeouts = 0;
    int64_t timed_out_at = -1;
    for (int64_t ms = 0; ms < 60000 && timeouts == 0; ms += 50) {
        for (iax_event *e : iaxtest::run_for(50, 10)) {
            if (e->kind == IAX_EV_TIMEOUT && e->session == s && timeouts++ == 0)
                timed_out_at = ms;
            iax_event_free(e);
        }
    }
    EXPECT_EQ(timeouts, 1);
    EXPECT_GT(timed_out_at, 20000) << "ended before its retransmissions ran out";
    EXPECT_LE(bytes_sent(), 3 * new_frame.size());
}

// A call the application ended, with a caller that never proved its
// address, goes as soon as the caller has drawn all it may: nothing more
// would go out, and waiting out half a minute of withheld retries held the
// record and its place under the peer-session limit (after a flood of NEWs,
// thousands of them, all rejected). A caller whose copies were all lost and
// that sends its NEW again is answered by a fresh session.
TEST_F(UnknownPeerTest, AnEndedCallWithAnUnprovenCallerGoesOnceItsBudgetIsSpent) {
    const sockaddr_in caller = make_addr("198.51.100.9", 5000);
    // Rejected at once, or taken and hung up after its time-out.
    const struct {
        const char *how;
        bool accept;
    } cases[] = {{"rejected", false}, {"hung up after its time-out", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        net->clear_sent();
        const Bytes new_frame = call_from(caller);
        iax_session *s = next_new();
        ASSERT_NE(s, nullptr);
        if (c.accept) {
            ASSERT_GE(iax_accept(s, 4), 0);
            bool timed_out = false;
            for (int ms = 0; ms < 60000 && !timed_out; ms += 50)
                for (iax_event *e : iaxtest::run_for(50, 10)) {
                    timed_out |= e->kind == IAX_EV_TIMEOUT && e->session == s;
                    iax_event_free(e);
                }
            ASSERT_TRUE(timed_out);
            ASSERT_GE(iax_hangup(s, "Timeout"), 0);
        } else {
            ASSERT_GE(iax_reject(s, "Busy here"), 0);
        }
        int gone_after_ms = -1;
        for (int ms = 0; ms < 40000 && gone_after_ms < 0; ms += 50) {
            auto events = iaxtest::run_for(50, 10);
            iaxtest::free_events(events);
            if (!iax::session_is_live(s))
                gone_after_ms = ms;
        }
        EXPECT_GE(gone_after_ms, 0);
        EXPECT_LT(gone_after_ms, 5000) << "waited out the withheld retries";
        EXPECT_EQ(iax::peer_session_count(), 0);
        EXPECT_LE(bytes_sent(), 3 * new_frame.size());
    }
    // The NEW again, after every copy of the REJECT was lost.
    net->clear_sent();
    call_from(caller);
    iax_session *again = next_new();
    ASSERT_NE(again, nullptr);
    ASSERT_GE(iax_reject(again, "Busy here"), 0);
    ASSERT_FALSE(net->sent().empty());
    EXPECT_TRUE(FrameView::parse(net->sent().back().bytes).is_iax(IAX_CMD_REJECT));
}

// A peer that acknowledges at once, and a peer this side called, are never
// limited: a call's voice is withheld from neither.
TEST_F(UnknownPeerTest, AProvenPeerHasNothingWithheld) {
    const sockaddr_in caller = make_addr("198.51.100.9", 5000);
    call_from(caller);
    iax_session *answered = accept_and_answer();
    ASSERT_NE(answered, nullptr);
    const Bytes ack = full_frame(77, answered->callno, 10, 1, 2, IAX_FRAME_IAX, IAX_CMD_ACK);
    from(caller, ack);
    iax_session *placed = iax_session_new();
    ASSERT_NE(placed, nullptr);
    ASSERT_GT(iax_call(placed, "100", "Desk", "198.51.100.10/200", nullptr, 0, 4, 4), 0)
        << iax_errstr;
    const uint8_t voice[160] = {};
    for (iax_session *s : {answered, placed}) {
        SCOPED_TRACE(s == placed ? "placed" : "answered");
        net->clear_sent();
        for (int i = 0; i < 50; ++i) {
            ManualClock::advance_ms(20);
            EXPECT_GT(iax_send_voice(s, 4, voice, 160, 160), 0);
        }
        EXPECT_EQ(net->sent().size(), 50u);
        iax_amplification_stats st{};
        ASSERT_EQ(iax_get_amplification_stats(s, &st, sizeof st), 0);
        EXPECT_EQ(st.limited, 0u);
        EXPECT_EQ(st.withheld_datagrams, 0u);
        EXPECT_EQ(st.withheld_bytes, 0u);
    }
}

// The figures are read only for a live session, and never past the size the
// caller gives: a record of an older, shorter layout is filled as far as it
// goes.
TEST_F(UnknownPeerTest, AmplificationFiguresOnlyForALiveSessionAndWithinTheGivenSize) {
    call_from(make_addr("198.51.100.9", 5000));
    iax_session *s = accept_and_answer();
    ASSERT_NE(s, nullptr);
    iax_amplification_stats st;
    std::memset(&st, 0xab, sizeof st);
    ASSERT_EQ(iax_get_amplification_stats(s, &st, offsetof(iax_amplification_stats, bytes_sent)),
              0);
    EXPECT_EQ(st.limited, 1u);
    EXPECT_GT(st.bytes_received, 0u);
    EXPECT_EQ(st.bytes_sent, 0xababababababababu) << "written past the size given";
    EXPECT_EQ(iax_get_amplification_stats(s, nullptr, sizeof st), -1);
    EXPECT_STRNE(iax_errstr, "");
    iax_session *gone = iax_session_new();
    ASSERT_NE(gone, nullptr);
    iax_destroy(gone);
    iax_session *hung_up = s;
    ASSERT_GE(iax_hangup(hung_up, "bye"), 0);
    for (iax_session *dead : {static_cast<iax_session *>(nullptr), gone, hung_up}) {
        std::memset(&st, 0xab, sizeof st);
        iax_errstr[0] = 0;
        EXPECT_EQ(iax_get_amplification_stats(dead, &st, sizeof st), -1);
        EXPECT_STRNE(iax_errstr, "");
        EXPECT_EQ(st.limited, 0xababababababababu) << "written for a dead session";
    }
}

// A POKE is answered, but with nothing bigger than itself and nothing kept.
TEST_F(UnknownPeerTest, PokeGetsOneBarePongAndIsForgotten) {
    const sockaddr_in poker = make_addr("198.51.100.8", 4570);
    Bytes poke = full_frame(33, 0, 1234, 0, 0, IAX_FRAME_IAX, IAX_CMD_POKE);
    from(poker, poke);
    ASSERT_EQ(net->sent().size(), 1u);
    const auto &d = net->sent()[0];
    EXPECT_TRUE(iaxtest::same_addr(d.to, poker));
    EXPECT_LE(d.bytes.size(), poke.size());
    FrameView v = FrameView::parse(d.bytes);
    EXPECT_TRUE(v.is_iax(IAX_CMD_PONG));
    EXPECT_EQ(v.dcallno, 33);
    EXPECT_EQ(v.ts, 1234u);
    EXPECT_EQ(v.iseqno, 1); // acknowledges the POKE: no ACK follows
    EXPECT_EQ(iax::session_count(), 0);
    release_events();
    EXPECT_EQ(iax_time_to_next_event(), -1);
    ManualClock::advance_ms(60000);
    release_events();
    EXPECT_EQ(net->sent().size(), 1u);
}

// Datagrams of any kind, none of them a NEW: never more datagrams or bytes
// out than in, and nothing left behind.
TEST_F(UnknownPeerTest, NoStormIsAmplified) {
    std::mt19937 rng(15);
    size_t in_bytes = 0, in_datagrams = 0;
    for (int i = 0; i < 2000; ++i) {
        sockaddr_in src = make_addr("203.0.113.1", uint16_t(1000 + rng() % 5000));
        int type = int(rng() % 12);
        int sub = int(rng() % 40);
        if (type == IAX_FRAME_IAX && sub == IAX_CMD_NEW)
            sub = IAX_CMD_PING;
        Bytes payload(rng() % 24);
        for (auto &b : payload)
            b = uint8_t(rng());
        Bytes b = full_frame(int(rng() % 32768), 0, rng(), int(rng() % 256), int(rng() % 256), type,
                             sub, payload);
        if (rng() % 4 == 0)
            b.resize(12 + rng() % 4); // truncated
        in_bytes += b.size();
        ++in_datagrams;
        from(src, b);
    }
    EXPECT_LE(net->sent().size(), in_datagrams);
    EXPECT_LE(bytes_sent(), in_bytes);
    EXPECT_EQ(iax::session_count(), 0);
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

// Blocks the engine holds from its heap seam: allocated and not yet freed.
struct HeldBlocks {
    HeldBlocks() {
        platform = iax::allocator_ops();
        iax::allocator_ops() = {[](size_t n) { return note(platform.malloc(n)); },
                                [](size_t c, size_t n) { return note(platform.calloc(c, n)); },
                                [](void *p, size_t n) {
                                    void *q = platform.realloc(p, n);
                                    return p ? q : note(q);
                                },
                                [](void *p) {
                                    held -= p != nullptr;
                                    platform.free(p);
                                }};
    }
    ~HeldBlocks() { iax::allocator_restore(); }
    static void *note(void *p) {
        held += p != nullptr;
        return p;
    }
    static inline iax::allocator platform{};
    static inline long held = 0;
};

// After a flood of NEWs, once its sessions have met their deadline, the
// library holds what it held before: the indexes that grew to thousands of
// sessions and the blocks kept for reuse went back to the heap, where they
// used to pin the pages the sessions freed (the answering process stayed
// some 20 MB larger after such a flood).
TEST_F(UnknownPeerTest, AFloodOfNewsLeavesNothingHeldOnceItsSessionsEnd) {
    ASSERT_EQ(iax_set_unanswered_timeout(1000), 0);
    const Bytes ies = iaxtest::Ies().u16(IAX_IE_VERSION, 2).str(IAX_IE_CALLED_NUMBER, "100").bytes;
    HeldBlocks heap;
    auto flood = [&](uint16_t first) {
        for (uint16_t port = first; port < first + 2000; ++port)
            from(make_addr("198.51.100.9", port),
                 full_frame(port, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, ies));
        EXPECT_EQ(iax::peer_session_count(), 2000);
        // Each event freed as it is read, as an application's loop does.
        for (int ms = 0; ms < 1500; ms += 50, ManualClock::advance_ms(50))
            release_events();
        EXPECT_EQ(iax::session_count(), 0);
    };
    // At most one block more: the last event, which came back after its
    // session was gone (the flood used to leave some hundred, 137 KB).
    const long before = HeldBlocks::held;
    flood(10000);
    EXPECT_LE(HeldBlocks::held, before + 1);
    flood(20000);
    EXPECT_LE(HeldBlocks::held, before + 1);
    // A call after it still opens at once.
    from(make_addr("198.51.100.10", 4569),
         full_frame(1, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, ies));
    EXPECT_EQ(iax::peer_session_count(), 1);
}

TEST_F(UnknownPeerTest, NewsBeyondThePeerSessionLimitCreateNothing) {
    EXPECT_EQ(iax_set_peer_session_limit(-1), -1);
    EXPECT_STRNE(iax_errstr, "");
    EXPECT_EQ(iax::state().peer_session_limit, iax::kDefaultPeerSessionLimit);
    ASSERT_EQ(iax_set_peer_session_limit(3), 0);
    iax_session *own = iax_session_new(); // the application's own do not count
    ASSERT_NE(own, nullptr);
    auto new_from = [&](uint16_t port) {
        from(make_addr("198.51.100.9", port),
             full_frame(port, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
                        iaxtest::Ies().u16(IAX_IE_VERSION, 2).bytes));
    };
    // Taken calls: none of them may give its place to a newer NEW.
    for (uint16_t port = 5000; port < 5003; ++port) {
        new_from(port);
        ASSERT_GE(iax_accept(iax::session_newest(), 4), 0);
    }
    for (uint16_t port = 5003; port < 5006; ++port)
        new_from(port);
    EXPECT_EQ(iax::peer_session_count(), 3);
    EXPECT_EQ(iax::session_count(), 4);
    size_t sent = net->sent().size();
    new_from(6000);
    // Refused with one REJECT from no session, and nothing kept.
    ASSERT_EQ(net->sent().size(), sent + 1);
    const FrameView reject = FrameView::parse(net->sent().back().bytes);
    EXPECT_TRUE(reject.is_iax(IAX_CMD_REJECT));
    EXPECT_EQ(reject.dcallno, 6000);
    EXPECT_EQ(iaxtest::text_of(reject.payload, IAX_IE_CAUSE), "Too many calls");
    EXPECT_EQ(iax::peer_session_count(), 3);
    EXPECT_EQ(iax_time_to_next_event() >= 0, true) << "the three sessions' deadlines";
    // A session that ends makes room again.
    iax_destroy(iax::session_newest());
    new_from(6001);
    ASSERT_GE(iax_accept(iax::session_newest(), 4), 0);
    EXPECT_EQ(iax::peer_session_count(), 3);
    ASSERT_EQ(iax_set_peer_session_limit(0), 0); // no limit
    for (uint16_t port = 7000; port < 7010; ++port)
        new_from(port);
    EXPECT_EQ(iax::peer_session_count(), 13);
}

// With call tokens off a storm of NEWs from forged sources looks like
// callers until they acknowledge something. Beyond the limit a NEW takes
// the place of the oldest session whose caller has not proven its address
// and whose call nobody took, so a real caller gets through at once; a
// taken call and a proven caller keep theirs, and the application hears of
// a session it had seen ending as of its deadline.
TEST_F(UnknownPeerTest, ANewBeyondTheLimitTakesThePlaceOfTheOldestUnprovenCaller) {
    ASSERT_EQ(iax_set_peer_session_limit(4), 0);
    const Bytes ies = iaxtest::Ies().u16(IAX_IE_VERSION, 2).str(IAX_IE_CALLED_NUMBER, "100").bytes;
    auto new_frame = [&](uint16_t port) {
        return full_frame(port, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, ies);
    };
    // Taken, with a caller that never acknowledges.
    call_from(make_addr("198.51.100.1", 4569));
    iax_session *taken = next_new();
    ASSERT_NE(taken, nullptr);
    ASSERT_GE(iax_accept(taken, 4), 0);
    // Not taken, with a caller that acknowledged our challenge.
    const sockaddr_in proven_addr = make_addr("198.51.100.2", 4569);
    call_from(proven_addr);
    iax_session *proven = next_new();
    ASSERT_NE(proven, nullptr);
    ASSERT_GE(iax_auth_request(proven, nullptr, 2, "1234"), 0);
    from(proven_addr, full_frame(77, proven->callno, 4, 1, 1, IAX_FRAME_IAX, IAX_CMD_ACK));
    ASSERT_EQ(iax::peer_session_count(), 2);
    // The first of the storm reaches the application, which leaves it.
    call_from(make_addr("203.0.113.7", 10000));
    iax_session *first = next_new();
    ASSERT_NE(first, nullptr);
    net->clear_sent();
    HeldBlocks heap;
    long held_early = 0;
    int rejected = 0;
    iax_session *first_rejected = nullptr;
    for (uint16_t port = 10001; port < 13000; ++port) {
        const sockaddr_in a = make_addr("203.0.113.7", port);
        const Bytes b = new_frame(port);
        iax_event *e = iax_net_process(b.data(), int(b.size()), &a);
        for (; e || ((e = iax_get_event(0)) && e->kind != IAX_EV_NULL);
             iax_event_free(e), e = nullptr)
            if (e->kind == IAX_EV_REJECT && rejected++ == 0)
                first_rejected = e->session;
        if (port == 10100)
            held_early = HeldBlocks::held;
    }
    EXPECT_LE(HeldBlocks::held, held_early + 1) << "the storm's sessions were kept";
    // Each session that gave its place ended as of its deadline, the oldest
    // first (the record is reused after, so only the first is known).
    EXPECT_EQ(first_rejected, first);
    EXPECT_EQ(rejected, 3000 - 2);
    EXPECT_FALSE(iax::session_is_live(first));
    EXPECT_TRUE(iax::session_is_live(taken));
    EXPECT_TRUE(iax::session_is_live(proven));
    EXPECT_EQ(iax::peer_session_count(), 4);
    // Every session that gave its place heard one "No answer"; nobody heard
    // "Too many calls".
    size_t no_answer = 0, too_many = 0;
    for (const auto &d : net->sent()) {
        FrameView v = FrameView::parse(d.bytes);
        if (!v.is_iax(IAX_CMD_REJECT))
            continue;
        const auto cause = iaxtest::text_of(v.payload, IAX_IE_CAUSE);
        no_answer += cause == "No answer";
        too_many += cause == "Too many calls";
    }
    EXPECT_EQ(no_answer, 3000u - 2u);
    EXPECT_EQ(too_many, 0u);
    // A real caller after the storm gets through at once.
    call_from(make_addr("198.51.100.3", 4569));
    iax_session *legit = next_new();
    ASSERT_NE(legit, nullptr);
    EXPECT_TRUE(iax::session_is_live(taken));
    EXPECT_TRUE(iax::session_is_live(proven));
    EXPECT_EQ(iax::peer_session_count(), 4);
}

} // namespace
