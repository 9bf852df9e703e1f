// Sessions: call numbers, lookup of incoming datagrams, destruction.
#include <string>

#include "support/same_addr.h"
#include "client/session_part.h"
#include "core_fixture.h"
#include "engine/delivery.h"
#include "engine/event.h"
#include "engine/log.h"
#include "engine/sched.h"

namespace coretest {
namespace {

using iaxtest::make_addr;

// Checks how sessions are numbered, matched to incoming datagrams, set up and destroyed, working
// on the fixture's session s, which holds call number 1 and expects peer number 4321 at
// net->addr(1). The lookup tests go through find(), which turns a yes or no into the engine's
// choice between opening a session and only searching. A lookup tries our own call number first
// and then falls back to the source number, and several tests aim at one of these passes. Library
// settings, the call number counter and the manual clock are shared state, so a test changes them
// before the step that depends on them.
class SessionTest : public CoreTest {
  protected:
    iax_session *find(const sockaddr_in &from, int src, int dst, bool may_create = true) {
        return iax::iax_find_session(iax::engine_addr_of(from), src, dst,
                                     may_create ? iax::when_unknown::open_session
                                                : iax::when_unknown::find_only);
    }
};

TEST_F(SessionTest, NewSessionDefaults) {
    EXPECT_EQ(s->rx_voice_format, -1);
    EXPECT_EQ(s->tx_voice_format, -1);
    EXPECT_EQ(s->rx_video_format, -1);
    // The outgoing video format starts at 0, unlike the other three formats, which start at -1.
    EXPECT_EQ(s->tx_video_format, 0);
    EXPECT_EQ(s->last_vnak_seqno, 255);
    EXPECT_EQ(s->rtt_ms, 100);
    EXPECT_FALSE(s->client->keepalive_scheduled);
    EXPECT_NE(s->jb, nullptr);
    EXPECT_EQ(iax::session_newest(), s);
    iax_session *t = iax_session_new();
    EXPECT_EQ(iax::session_newest(), t) << "newest first";
    // A timer is queued with a session pointer and its serial, so two sessions must not share a
    // serial.
    EXPECT_NE(t->serial, s->serial);
}

TEST_F(SessionTest, CallNumbersWrapFrom32767To1) {
    // 32767 is the highest call number. The first session takes it and the counter wraps to 1,
    // which s still holds, so the second session gets 2 and the counter is left at 3.
    iax::state().next_callno = 32767;
    EXPECT_EQ(iax_session_new()->callno, 32767);
    // 1 is the fixture's session: a number in use is passed over.
    ASSERT_EQ(s->callno, 1);
    EXPECT_EQ(iax_session_new()->callno, 2);
    EXPECT_EQ(iax::state().next_callno, 3);
}

TEST_F(SessionTest, FirstSessionAfterInitTakesTheRandomStart) {
    iax_init(5000);
    // Read the counter before creating a session, since creation moves it on.
    int start = iax::state().next_callno;
    EXPECT_GE(start, 1);
    EXPECT_LE(start, 32767);
    EXPECT_EQ(iax_session_new()->callno, start);
}

TEST_F(SessionTest, SendHookIsCopiedAtCreation) {
    // Only sessions created from here on take this hook; s was created earlier.
    iax_set_networking(discard_send, nullptr);
    iax_session *later = iax_session_new();
    EXPECT_EQ(later->send_hook, discard_send);
    EXPECT_NE(s->send_hook, discard_send) << "earlier sessions keep their hook";
    iax_set_sendto(later, nullptr);
    EXPECT_EQ(later->send_hook, discard_send) << "a null hook keeps the previous one";
}

// The keep-alive starts only once the call is accepted: a NEW nobody took
// up (or forged) used to be probed every 10 s for ever.
TEST_F(SessionTest, NewPeerGetsASessionWithoutAKeepAliveYet) {
    sockaddr_in peer = make_addr("10.0.0.9", 4569);
    // This must be read before the lookup, which takes the number for the new session and advances
    // the counter.
    int expected_callno = iax::state().next_callno;
    iax_session *n = find(peer, 555, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->callno, expected_callno);
    EXPECT_EQ(n->peercallno, 555);
    EXPECT_EQ(n->peeraddr.v4.sin_family, AF_INET);
    EXPECT_TRUE(iaxtest::same_addr(n->peeraddr, peer));
    EXPECT_FALSE(n->client->keepalive_scheduled);
    // With no keep-alive queued there is no next event, reported as -1.
    EXPECT_EQ(iax_time_to_next_event(), -1);
    EXPECT_EQ(iax::peer_session_count(), 1);
    // The same peer is found again, not created twice.
    EXPECT_EQ(find(peer, 555, 0), n);
}

TEST_F(SessionTest, MiniFrameFromAnUnknownPeerCreatesNothing) {
    iax_enable_debug();
    testing::internal::CaptureStderr();
    // A destination of 0 could open a session, so here it is the last argument that forbids it.
    EXPECT_EQ(find(make_addr("10.0.0.9", 4569), 555, 0, 0), nullptr);
    // Opening is allowed this time, but the datagram names our call 17, which does not exist. A
    // nonzero destination never starts a call.
    EXPECT_EQ(find(make_addr("10.0.0.9", 4569), 555, 17, 1), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("in iax_find_session: No session, peer = 555, us = 0\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("No session, peer = 555, us = 17\n"), std::string::npos);
    // A new session would have become the newest, so s still being newest shows nothing was
    // created.
    EXPECT_EQ(iax::session_newest(), s);
}

TEST_F(SessionTest, UnknownPeerCallNumberIsLearned) {
    // A peer call number of 0 means not known yet; the first datagram that names our call number
    // fills it in.
    iaxtest::aim_at_peer(s, net->addr(1), 0);
    EXPECT_EQ(find(net->addr(1), 808, s->callno), s);
    EXPECT_EQ(s->peercallno, 808);
}

TEST_F(SessionTest, MismatchFallsBackToTheSourceCallNumberAndWarnsInTheDebugLog) {
    iax_session *other = iax_session_new();
    iaxtest::aim_at_peer(other, net->addr(1), 999);
    testing::internal::CaptureStderr(); // debug off: nothing at all
    // The first pass reaches s by address and call number but rejects it, because s expects 4321
    // and not 999. The second pass ignores the destination and finds the other session by source
    // number 999.
    EXPECT_EQ(find(net->addr(1), 999, s->callno), other);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    iax_enable_debug();
    testing::internal::CaptureStderr();
    EXPECT_EQ(find(net->addr(1), 999, s->callno), other);
    std::string err = testing::internal::GetCapturedStderr();
    std::string expected = "WARNING: peercallno does not match callno, peercallno => 4321, "
                           "callno => 999, dcallno => " +
                           std::to_string(s->callno) + "\n";
    EXPECT_NE(err.find("in iax_find_session: " + expected), std::string::npos) << err;
    testing::internal::CaptureStderr();
    // Source 1000 fits neither 4321 nor 999, so both passes fail, and the nonzero destination
    // keeps a session from being opened.
    EXPECT_EQ(find(net->addr(1), 1000, s->callno), nullptr) << "no session has that peer";
    testing::internal::GetCapturedStderr();
}

// A storm of such datagrams wrote a line for each: now a few a second, and
// the next line says how many were held back.
TEST_F(SessionTest, MismatchWarningsAreRateLimited) {
    iax_enable_debug();
    auto warnings = [](const std::string &text, const char *what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    testing::internal::CaptureStderr();
    // The manual clock is not advanced inside the loop, so all 200 mismatches fall within one
    // second and share one allowance of warnings.
    for (int i = 0; i < 200; ++i)
        find(net->addr(1), 999, s->callno, 0);
    std::string burst = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings(burst, "does not match"), iax::kWarningsPerSecond);

    // A full second renews the allowance. The next mismatch is logged again, together with the
    // count held back, which is 200 less those already written.
    ManualClock::advance_ms(1000);
    testing::internal::CaptureStderr();
    find(net->addr(1), 999, s->callno, 0);
    std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings(later, "does not match"), 1);
    EXPECT_NE(later.find("WARNING: " + std::to_string(200 - iax::kWarningsPerSecond) +
                         " more peercallno warnings held back\n"),
              std::string::npos)
        << later;
}

TEST_F(SessionTest, PortAndAddressBothCount) {
    sockaddr_in other_port = net->addr(1);
    // Only the port differs from the peer's own, which is enough to fail both passes.
    other_port.sin_port = htons(4570);
    EXPECT_EQ(find(other_port, 4321, s->callno, 0), nullptr);
    sockaddr_in other_family = net->addr(1);
    other_family.sin_family = AF_UNSPEC;
    EXPECT_EQ(find(other_family, 4321, s->callno, 0), s) << "the family is never compared";
}

TEST_F(SessionTest, TransferTargetIsMatchedInBothPasses) {
    iaxtest::set_transfer_target(s, net->addr(2));
    EXPECT_EQ(find(net->addr(2), 1, s->callno, 0), nullptr) << "only while a transfer runs";
    iaxtest::set_transfer_target(s, net->addr(2), 0, 0, iax::transfer_phase::started);
    // Source 1 is not the peer's number 4321, so only our call number can match here, and a
    // transfer match does not check the source number.
    EXPECT_EQ(find(net->addr(2), 1, s->callno, 0), s) << "by our call number";
    // Destination 0 rules out the first pass, leaving source 4321 to match at the transfer
    // address; the session's ordinary peer address is still net->addr(1).
    EXPECT_EQ(find(net->addr(2), 4321, 0, 0), s) << "by the peer's call number";
}

TEST_F(SessionTest, DestroyFreesQueuedEventsButNotCallbacks) {
    // Ownership is released to a raw pointer and handed to the scheduler on the next line.
    iax_event *e = iax::event_new_bare(IAX_EV_RINGING, s).release();
    ASSERT_TRUE(iax::sched_add_event(iax::event_ptr(e), 50, now()));
    // Static because the callback is a plain function without captures; it is zeroed separately so
    // that a repeated run starts afresh.
    static int calls;
    calls = 0;
    ASSERT_NE(
        iax::sched_add_timer(
            nullptr, {[](void *, uint64_t, const timeval &) { ++calls; }, s, s->serial}, 10, now()),
        nullptr);
    iax_destroy(s);
    EXPECT_EQ(iax::sched_size(), 1u) << "the callback stays, the event is gone";
    EXPECT_FALSE(iax::session_is_live(s));
    // 100 ms passes both due times, 10 ms for the callback and 50 ms for the event, so an event
    // that had survived the destruction would show up in the drain.
    ManualClock::advance_ms(100);
    auto got = iaxtest::drain_events();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(calls, 1);
}

TEST_F(SessionTest, SessionDestroyOnAStalePointerOnlyClearsIt) {
    iax_session *other = iax_session_new();
    // The copy still holds the old address after the first destroy clears s, which makes the
    // second call a destroy through a stale pointer.
    iax_session *copy = s;
    iax_session_destroy(&s);
    EXPECT_EQ(s, nullptr);
    iax_session_destroy(&copy);
    EXPECT_EQ(copy, nullptr);
    EXPECT_TRUE(iax::session_is_live(other));
    EXPECT_EQ(iax::session_newest(), other);
}

TEST_F(SessionTest, GettersAndSetters) {
    int token;
    iax_set_private(s, &token);
    EXPECT_EQ(iax_get_private(s), &token);
    // Endpoint 1 is 127.0.0.2:4569.
    ASSERT_GE(iax_call(s, "100", "Desk", "127.0.0.2/200", nullptr, 0, 0x4, 0x6), 0) << iax_errstr;
    // The capability set 0x6 is returned, not the preferred format 0x4 given just before it.
    EXPECT_EQ(iax_session_get_capability(s), 0x6u);
    sockaddr_in a = iax_get_peer_addr(s);
    EXPECT_TRUE(iaxtest::same_addr(a, net->addr(1)));
}

TEST_F(SessionTest, JitterBufferTakesTheTargetExtraOfItsTime) {
    iax_set_jb_target_extra(120);
    iax_session *t = iax_session_new();
    jb_info info{};
    ASSERT_EQ(jb_getinfo(t->jb, &info), 0);
    EXPECT_EQ(info.conf.target_extra, 120);
    EXPECT_EQ(info.conf.resync_limit, 1000);
    EXPECT_EQ(info.conf.jitter_cap, 0);
    // The session made before the setting changed keeps its own value.
    ASSERT_EQ(jb_getinfo(s->jb, &info), 0);
    EXPECT_NE(info.conf.target_extra, 120);
}

// The buffer is a setting of the sessions made after it: one made with it
// off has none (no memory for it, nothing to set up), and its media comes
// out as it arrives even once the buffer is on again for later sessions.
TEST_F(SessionTest, ASessionMadeWithTheBufferOffHasNone) {
    iax_disable_jitterbuffer();
    iax_session *t = iax_session_new();
    // Turned on again before any media is delivered, so t's lack of a buffer can only come from
    // the setting at its creation.
    iax_enable_jitterbuffer();
    iax_session *u = iax_session_new();
    EXPECT_EQ(t->jb, nullptr);
    EXPECT_NE(u->jb, nullptr);
    const uint8_t payload[160] = {};
    iax::schedule_delivery(
        iax::event_new_media(IAX_EV_VOICE, t, 0x4, payload, sizeof payload, 20, "test"), 20, now());
    // The clock has not moved since delivery, so a frame waiting for a playout time would not be
    // returned yet.
    iax_event *e = iax_get_event(0);
    ASSERT_NE(e, nullptr) << "handed out at once, not held in a buffer";
    EXPECT_EQ(e->kind, IAX_EV_VOICE);
    EXPECT_EQ(e->session, t);
    iax_event_free(e);
}

} // namespace
} // namespace coretest
