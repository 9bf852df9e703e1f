// Transfer in both roles against peers played by the test: the bridging
// role (iax_setup_transfer, TXREADY, TXREJ) and the endpoint role (TXREQ,
// TXCNT, TXACC, TXREL), with a bridge and a new peer scripted frame by frame.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "support/same_addr.h"
#include "client/session_part.h"
#include "client/transfer.h"
#include "engine/session.h"
#include "support/alloc_counter.h"
#include "support/library_fixture.h"
#include "support/scripted_peer.h"
#include "support/session_state.h"
#include "wire/address.h"

namespace {

using iax::transfer_phase;
using iaxtest::find_ie;
using iaxtest::ie_numbers;
using iaxtest::Ies;
using iaxtest::make_addr;
using iaxtest::ScriptedPeer;
using iaxtest::SentFrame;

// Plays the far side of calls and checks the frames the library sends and the transfer fields of
// its sessions. Routing is off, so the library hears just what a ScriptedPeer sends: a test sends
// a frame through the peer, runs the library with step() or iax_get_event(), then reads the
// answers with received_iax(). BridgeTest holds two sessions whose peers are to be joined;
// EndpointTest holds one session that is told to leave its bridge for a target. The library must
// run between a peer's frame and the checks on it.
class TransferTest : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        net->set_routing(false);
    }

    // A call that is up with `peer`, without the call set-up exchange.
    iax_session *call_with(const ScriptedPeer &peer) {
        iax_session *s = iax_session_new();
        // ASSERT_NE needs a void function, so a null session is reported here but does not stop
        // the helper.
        EXPECT_NE(s, nullptr);
        iaxtest::aim_at_peer(s, peer.addr(), peer.callno());
        return s;
    }

    std::vector<iax_event *> step(int64_t ms = 10) { return iaxtest::run_for(ms, 1); }

    // Keeps the order of the events, so comparing with a one-element vector checks the kind and
    // also that nothing else was raised. The events still have to be freed by the caller.
    static std::vector<int> kinds(const std::vector<iax_event *> &events) {
        std::vector<int> out;
        for (const iax_event *e : events)
            out.push_back(e->kind);
        return out;
    }
};

TEST(TransferId, SpansOneTo32767) {
    EXPECT_EQ(iax::client::transfer_id_from_random(0), 1u);
    EXPECT_EQ(iax::client::transfer_id_from_random(2147483647), 32767u);
    // Half of the 2^31 input range lands in the middle of the ids, so the input is scaled; a
    // remainder by 32767 plus one would give 2 here.
    EXPECT_EQ(iax::client::transfer_id_from_random(1 << 30), 16384u);
}

TEST_F(TransferTest, RedirectionSendsTransferAndAlwaysReturnsZero) {
    ScriptedPeer peer(*net, make_addr("192.0.2.1", 4569), 11);
    iax_session *s = call_with(peer);
    EXPECT_EQ(iax_transfer(s, "5551234"), 0);
    auto frames = peer.received_iax(IAX_CMD_TRANSFER);
    ASSERT_EQ(frames.size(), 1u);
    auto ies = frames[0].ies();
    ASSERT_EQ(ie_numbers(ies), std::vector<int>{IAX_IE_CALLED_NUMBER});
    EXPECT_EQ(ies[0].text(), "5551234");

    // Even with the send failing the result is 0, so a caller cannot learn from it whether the
    // TRANSFER went out.
    net->fail_sends(1, EPERM);
    EXPECT_EQ(iax_transfer(s, "5551234"), 0);
}

// ---- Bridging role -------------------------------------------------------

class BridgeTest : public TransferTest {
  protected:
    // The peers differ in address, port and call number, so a value taken from the wrong side
    // shows up in the crossed checks.
    void SetUp() override {
        TransferTest::SetUp();
        x.emplace(*net, make_addr("192.0.2.1", 4569), 11);
        y.emplace(*net, make_addr("192.0.2.2", 4570), 22);
        a = call_with(*x);
        b = call_with(*y);
    }
    std::optional<ScriptedPeer> x, y;
    iax_session *a = nullptr, *b = nullptr;
};

TEST_F(BridgeTest, SetupSendsCrossedRequestsWithOneId) {
    testing::internal::CaptureStderr();
    iax_enable_debug();
    ASSERT_EQ(iax_setup_transfer(a, b), 0);
    iax_disable_debug();
    const std::string log = testing::internal::GetCapturedStderr();

    auto to_x = x->received_iax(IAX_CMD_TXREQ);
    auto to_y = y->received_iax(IAX_CMD_TXREQ);
    ASSERT_EQ(to_x.size(), 1u);
    ASSERT_EQ(to_y.size(), 1u);
    auto ies_x = to_x[0].ies(), ies_y = to_y[0].ies();
    const std::vector<int> order{IAX_IE_APPARENT_ADDR, IAX_IE_CALLNO, IAX_IE_TRANSFERID};
    EXPECT_EQ(ie_numbers(ies_x), order);
    EXPECT_EQ(ie_numbers(ies_y), order);
    // Each peer hears of the other one.
    EXPECT_EQ(ies_x[0].address().sin_addr.s_addr, y->addr().sin_addr.s_addr);
    EXPECT_EQ(ies_x[0].address().sin_port, y->addr().sin_port);
    EXPECT_EQ(ies_x[1].number(), 22u);
    EXPECT_EQ(ies_y[0].address().sin_addr.s_addr, x->addr().sin_addr.s_addr);
    EXPECT_EQ(ies_y[0].address().sin_port, x->addr().sin_port);
    EXPECT_EQ(ies_y[1].number(), 11u);
    const uint32_t id = ies_x[2].number();
    EXPECT_EQ(ies_y[2].number(), id);
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, 32767u);

    for (iax_session *s : {a, b}) {
        EXPECT_EQ(s->transfer_state, transfer_phase::started);
        EXPECT_EQ(s->transfer_id, id);
    }
    EXPECT_EQ(a->client->bridge_partner, b->callno);
    EXPECT_EQ(b->client->bridge_partner, a->callno);
    EXPECT_EQ(a->transfer_peer_callno, 11);
    EXPECT_TRUE(iaxtest::same_addr(a->transfer_addr, y->addr()));

    char expected[256];
    std::snprintf(expected, sizeof expected, "iax_setup_transfer(%d, %d) transfer_id=%u\n",
                  a->callno, b->callno, id);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    std::snprintf(expected, sizeof expected,
                  "\torg: callno=%d peercallno=11 peeraddr=192.0.2.1 peerport=4569\n", a->callno);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    std::snprintf(expected, sizeof expected,
                  "\tnew: callno=%d peercallno=22 peeraddr=192.0.2.2 peerport=4570\n", b->callno);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST_F(BridgeTest, FirstRequestFailingStopsTheSecond) {
    {
        iaxtest::AllocFailer fail(1);
        EXPECT_EQ(iax_setup_transfer(a, b), -1);
    }
    EXPECT_TRUE(y->received().empty());
    EXPECT_EQ(a->transfer_state, transfer_phase::started);
    EXPECT_EQ(b->transfer_state, transfer_phase::started);
}

TEST_F(BridgeTest, BothReadyReleasesBothSidesAndRaisesOneEvent) {
    ASSERT_EQ(iax_setup_transfer(a, b), 0);
    ASSERT_GE(iax_quelch_moh(a, 1), 0);
    auto events = step();
    EXPECT_TRUE(events.empty());

    x->send_iax(a->callno, IAX_CMD_TXREADY, Ies().u16(IAX_IE_CALLNO, 11));
    events = step();
    EXPECT_TRUE(events.empty()) << "the partner is not ready yet";
    EXPECT_EQ(a->transfer_state, transfer_phase::ready);
    EXPECT_EQ(a->client->moh_requested, 0);
    EXPECT_EQ(x->received_iax(IAX_CMD_UNQUELCH).size(), 1u);
    EXPECT_TRUE(x->received_iax(IAX_CMD_TXREL).empty());

    y->send_iax(b->callno, IAX_CMD_TXREADY, Ies().u16(IAX_IE_CALLNO, 22));
    events = step(5000);
    ASSERT_EQ(kinds(events), std::vector<int>{IAX_EV_TXREADY});
    EXPECT_EQ(events[0]->session, b);
    iaxtest::free_events(events);

    auto rel_x = x->received_iax(IAX_CMD_TXREL);
    auto rel_y = y->received_iax(IAX_CMD_TXREL);
    ASSERT_EQ(rel_x.size(), 1u);
    ASSERT_EQ(rel_y.size(), 1u);
    EXPECT_EQ(find_ie(rel_x[0].ies(), IAX_IE_CALLNO)->number(), 22u);
    EXPECT_EQ(find_ie(rel_y[0].ies(), IAX_IE_CALLNO)->number(), 11u);
    EXPECT_EQ(x->received_iax(IAX_CMD_UNQUELCH).size(), 1u);
    // Both TXREADY frames were acknowledged.
    EXPECT_GE(x->received_iax(IAX_CMD_ACK).size(), 1u);
    EXPECT_GE(y->received_iax(IAX_CMD_ACK).size(), 1u);
}

// The bridge acts on one TXREADY per leg and transfer; a repeat (the frame
// is taken out of sequence, so a duplicate arrives as one) is only
// acknowledged. Each repeat used to rerun the release: another TXREL to
// both peers and another IAX_EV_TXREADY. A TXREL from a leg's own peer is
// acknowledged and nothing else: a bridge leg's peer never changes.
TEST_F(BridgeTest, RepeatedReadyAndAReleaseFromThePeerChangeNothing) {
    ASSERT_EQ(iax_setup_transfer(a, b), 0);
    step();
    x->send_iax(a->callno, IAX_CMD_TXREADY, Ies().u16(IAX_IE_CALLNO, 11));
    x->send_again();
    EXPECT_TRUE(step().empty());
    y->send_iax(b->callno, IAX_CMD_TXREADY, Ies().u16(IAX_IE_CALLNO, 22));
    auto events = step();
    ASSERT_EQ(kinds(events), std::vector<int>{IAX_EV_TXREADY});
    iaxtest::free_events(events);

    // Copies after the release, and a TXREL from a leg's own peer.
    x->send_again();
    y->send_again();
    x->send_iax(a->callno, IAX_CMD_TXREL, Ies().u16(IAX_IE_CALLNO, 99));
    events = step();
    EXPECT_TRUE(events.empty());
    iaxtest::free_events(events);
    EXPECT_EQ(x->received_iax(IAX_CMD_TXREL).size(), 1u);
    EXPECT_EQ(y->received_iax(IAX_CMD_TXREL).size(), 1u);
    for (auto [leg, peer] : {std::pair{a, &*x}, std::pair{b, &*y}}) {
        EXPECT_TRUE(iaxtest::same_addr(leg->peeraddr, peer->addr()));
        EXPECT_EQ(leg->peercallno, peer->callno()) << "a bridge leg keeps its peer's call number";
    }
    EXPECT_GE(x->received_iax(IAX_CMD_ACK).size(), 4u) << "every copy is acknowledged";
}

TEST_F(BridgeTest, RejectLiftsMusicOnHoldOnceOnBothSides) {
    ASSERT_EQ(iax_setup_transfer(a, b), 0);
    ASSERT_GE(iax_quelch_moh(a, 1), 0);
    ASSERT_GE(iax_quelch_moh(b, 1), 0);
    step();
    for (int round = 0; round < 2; ++round) {
        x->send_iax(a->callno, IAX_CMD_TXREJ, Ies().u32(IAX_IE_TRANSFERID, a->transfer_id));
        auto events = step();
        ASSERT_EQ(kinds(events), std::vector<int>{IAX_EV_TXREJ});
        EXPECT_EQ(events[0]->session, a);
        iaxtest::free_events(events);
        for (auto *peer : {&*x, &*y})
            for (const SentFrame &f : peer->received_iax(IAX_CMD_UNQUELCH))
                peer->ack(f);
    }
    step(40000);
    EXPECT_EQ(x->received_iax(IAX_CMD_UNQUELCH, true).size(), 1u);
    EXPECT_EQ(y->received_iax(IAX_CMD_UNQUELCH, true).size(), 1u);
    EXPECT_EQ(a->client->moh_requested, 0);
    EXPECT_EQ(b->client->moh_requested, 0);
    EXPECT_EQ(a->transfer_state, transfer_phase::none);
    EXPECT_EQ(a->client->bridge_partner, 0);
    EXPECT_EQ(b->transfer_state, transfer_phase::started)
        << "the partner's own transfer is left as it is";
    // The UNQUELCH is numbered like any other reliable frame, so the peer
    // takes it in order.
    auto unquelch = x->received_iax(IAX_CMD_UNQUELCH);
    auto quelch = x->received_iax(IAX_CMD_QUELCH);
    ASSERT_EQ(quelch.size(), 1u);
    EXPECT_EQ(unquelch[0].view.oseqno, quelch[0].view.oseqno + 1);
}

// ---- Endpoint role -------------------------------------------------------

class EndpointTest : public TransferTest {
  protected:
    static constexpr uint32_t kId = 1234;
    // No session is aimed at the target; the library learns its address and call number from the
    // TXREQ alone.
    void SetUp() override {
        TransferTest::SetUp();
        bridge.emplace(*net, make_addr("192.0.2.1", 4569), 11);
        target.emplace(*net, make_addr("198.51.100.7", 4569), 33);
        s = call_with(*bridge);
    }
    // Sends the TXREQ as the bridge and runs the library briefly. No event may come of it, since
    // the library handles the request without telling the application.
    void request(bool with_address = true) {
        Ies ies;
        if (with_address)
            ies.addr(IAX_IE_APPARENT_ADDR, target->addr());
        ies.u16(IAX_IE_CALLNO, unsigned(target->callno())).u32(IAX_IE_TRANSFERID, kId);
        bridge->send_iax(s->callno, IAX_CMD_TXREQ, ies);
        auto events = step();
        EXPECT_TRUE(events.empty());
        iaxtest::free_events(events);
    }
    std::optional<ScriptedPeer> bridge, target;
    iax_session *s = nullptr;
};

TEST_F(EndpointTest, RequestWithoutAddressIsIgnored) {
    request(false);
    EXPECT_EQ(s->transfer_state, transfer_phase::none);
    EXPECT_TRUE(target->received().empty());
}

// A target the socket cannot reach (IPv6 for IPv4-only networking) is
// refused with TXREJ to the bridge; nothing goes to a mangled address and
// the call stays with the bridge. Once IPv6 is allowed, the same request is
// followed.
TEST_F(EndpointTest, TargetOfAnUnreachableFamilyIsRejected) {
    sockaddr_in6 target6{};
    target6.sin6_family = AF_INET6;
    target6.sin6_port = htons(4569);
    inet_pton(AF_INET6, "2001:db8::9", &target6.sin6_addr);
    uint8_t v6_target[28];
    ASSERT_EQ(iax::encode_apparent_addr(reinterpret_cast<sockaddr *>(&target6), sizeof target6,
                                        v6_target),
              sizeof v6_target);
    auto ask = [&] {
        net->clear_sent();
        bridge->send_iax(s->callno, IAX_CMD_TXREQ,
                         Ies()
                             .raw(IAX_IE_APPARENT_ADDR, v6_target, sizeof v6_target)
                             .u16(IAX_IE_CALLNO, 33)
                             .u32(IAX_IE_TRANSFERID, kId));
        auto events = step();
        iaxtest::free_events(events);
    };
    ask();
    auto rej = bridge->received_iax(IAX_CMD_TXREJ);
    ASSERT_EQ(rej.size(), 1u);
    ASSERT_EQ(ie_numbers(rej[0].ies()), std::vector<int>{IAX_IE_TRANSFERID});
    EXPECT_EQ(rej[0].ies()[0].number(), kId);
    EXPECT_EQ(s->transfer_state, iax::transfer_phase::none);
    EXPECT_TRUE(iaxtest::same_addr(s->peeraddr, bridge->addr()));
    for (const auto &d : net->sent())
        EXPECT_TRUE(iaxtest::same_addr(d.to, bridge->addr())) << "only the bridge hears of it";

    iax_init_ex(0, IAX_INIT_DUALSTACK);
    ask();
    EXPECT_EQ(s->transfer_state, iax::transfer_phase::started);
    ASSERT_TRUE(s->transfer_addr.is_v6());
    EXPECT_EQ(s->transfer_addr.v6.sin6_addr.s6_addr[15], 9);
}

TEST_F(EndpointTest, CountAndAcceptWithoutTransferAreIgnored) {
    bridge->send_iax(s->callno, IAX_CMD_TXCNT, Ies().u32(IAX_IE_TRANSFERID, kId), 0, false);
    bridge->send_iax(s->callno, IAX_CMD_TXACC, Ies().u32(IAX_IE_TRANSFERID, kId), 0, false);
    step();
    EXPECT_TRUE(bridge->received_iax(IAX_CMD_TXACC).empty());
    EXPECT_TRUE(bridge->received_iax(IAX_CMD_TXREADY).empty());
    EXPECT_EQ(s->transfer_state, transfer_phase::none);
}

TEST_F(EndpointTest, FullExchangeMovesTheCallToTheNewPeer) {
    request();
    auto cnt = target->received_iax(IAX_CMD_TXCNT);
    ASSERT_EQ(cnt.size(), 1u);
    EXPECT_EQ(cnt[0].view.scallno, s->callno);
    EXPECT_EQ(cnt[0].view.dcallno, target->callno());
    EXPECT_EQ(cnt[0].view.oseqno, 0);
    EXPECT_EQ(cnt[0].view.iseqno, 0);
    EXPECT_EQ(ie_numbers(cnt[0].ies()), std::vector<int>{IAX_IE_TRANSFERID});
    EXPECT_EQ(cnt[0].ies()[0].number(), kId);
    EXPECT_EQ(s->transfer_state, transfer_phase::started);

    // The new peer really sends from another port (address translation).
    ScriptedPeer natted(*net, make_addr("198.51.100.7", 5000), target->callno());
    natted.send_iax(s->callno, IAX_CMD_TXCNT, Ies().u32(IAX_IE_TRANSFERID, kId), 0, false);
    step();
    EXPECT_TRUE(iaxtest::same_addr(s->transfer_addr, natted.addr()));
    auto acc = natted.received_iax(IAX_CMD_TXACC);
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0].ies()[0].number(), kId);

    natted.send_iax(s->callno, IAX_CMD_TXACC, Ies().u32(IAX_IE_TRANSFERID, kId), 0, false);
    step();
    EXPECT_EQ(s->transfer_state, transfer_phase::accepted);
    auto ready = bridge->received_iax(IAX_CMD_TXREADY);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(find_ie(ready[0].ies(), IAX_IE_CALLNO)->number(), unsigned(s->callno));
    const size_t cnt_before = target->received_iax(IAX_CMD_TXCNT, true).size();
    step(5000);
    EXPECT_EQ(target->received_iax(IAX_CMD_TXCNT, true).size(), cnt_before)
        << "the TXACC ends the TXCNT retries";

    // Released after a long call: the old peer's timestamps are far ahead of
    // the session's fresh receive clock, yet the event comes at once.
    bridge->send_iax(s->callno, IAX_CMD_TXREL, Ies().u16(IAX_IE_CALLNO, 33), 600000);
    iax_event *e = nullptr;
    for (int i = 0; i < 4 && !e; ++i)
        e = iax_get_event(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_TXREL);
    EXPECT_EQ(e->session, s);
    iax_event_free(e);
    EXPECT_FALSE(bridge->received_iax(IAX_CMD_ACK).empty()) << "TXREL acknowledged to the bridge";

    EXPECT_TRUE(iaxtest::same_addr(s->peeraddr, natted.addr()));
    EXPECT_EQ(s->peercallno, 33);
    EXPECT_EQ(s->transfer_state, transfer_phase::none);
    EXPECT_EQ(s->oseqno, 0);
    EXPECT_EQ(s->iseqno, 0);

    // The session clock starts again at the TXREL's ACK; voice in that very
    // millisecond is not lost but stamped one frame duration in.
    const uint8_t voice[160] = {};
    ASSERT_GT(iax_send_voice(s, 4, voice, sizeof voice, 160), 0);
    const iaxtest::Datagram &d = net->sent().back();
    EXPECT_TRUE(iaxtest::same_addr(d.to, natted.addr()));
    auto v = iaxtest::FrameView::parse(d.bytes);
    ASSERT_EQ(v.kind, iaxtest::FrameView::Full);
    EXPECT_EQ(v.type, IAX_FRAME_VOICE);
    EXPECT_EQ(v.oseqno, 0);
    EXPECT_EQ(v.dcallno, 33);
    EXPECT_EQ(v.ts, 20u);
}

// An endpoint moves only once the new peer has answered its TXCNT with a
// TXACC. A TXREL before that, or on a plain call (even after a TXREADY from
// the peer, which marked any session ready), is acknowledged and nothing
// else: the call used to move to 0.0.0.0:0, where its next frame went.
TEST_F(EndpointTest, ReleaseIsTakenOnlyAfterTheNewPeerAccepted) {
    struct Case {
        const char *name;
        bool txready_first; // the peer sends a TXREADY before the TXREL
        bool requested;     // a TXREQ started a transfer
    } cases[] = {
        {"plain call", false, false},
        {"plain call after a TXREADY", true, false},
        {"transfer started, no TXACC yet", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.requested)
            request();
        if (c.txready_first)
            bridge->send_iax(s->callno, IAX_CMD_TXREADY, Ies().u16(IAX_IE_CALLNO, 55));
        bridge->send_iax(s->callno, IAX_CMD_TXREL, Ies().u16(IAX_IE_CALLNO, 55));
        auto events = step();
        EXPECT_TRUE(events.empty());
        iaxtest::free_events(events);
        EXPECT_FALSE(bridge->received_iax(IAX_CMD_ACK).empty()) << "the TXREL is acknowledged";
        EXPECT_TRUE(iaxtest::same_addr(s->peeraddr, bridge->addr()));
        EXPECT_EQ(s->peercallno, bridge->callno());
        net->clear_sent();
        ASSERT_GT(iax_send_text(s, "still here"), 0);
        ASSERT_FALSE(net->sent().empty());
        EXPECT_TRUE(iaxtest::same_addr(net->sent().back().to, bridge->addr()));
    }
}

TEST_F(EndpointTest, UnreachablePeerGetsOneRejectAndNoTimeout) {
    request();
    // Retries at 200 and 1000 ms, then every second (the transfer path caps
    // the interval at 1000 ms instead of 4000): all eleven by 9 s.
    auto events = iaxtest::run_for(9100, 50);
    // The first send plus retries at 0.2, 1, 2 and so on to 9 seconds make 1 + 10 = 11, so 9.1
    // seconds is just past the last one.
    EXPECT_EQ(target->received_iax(IAX_CMD_TXCNT, true).size(), 11u);
    EXPECT_TRUE(target->received_iax(IAX_CMD_TXREJ).empty());
    iaxtest::free_events(events);

    // Long enough for the TXCNT to expire and for the TXREJ that follows to run through its own
    // eleven sends.
    events = iaxtest::run_for(120000, 50);
    EXPECT_TRUE(events.empty()) << "no IAX_EV_TIMEOUT for transfer-path frames";
    iaxtest::free_events(events);
    EXPECT_EQ(target->received_iax(IAX_CMD_TXCNT, true).size(), 11u);
    auto rej = target->received_iax(IAX_CMD_TXREJ);
    ASSERT_EQ(rej.size(), 1u) << "a TXREJ that expires is not followed by another";
    // The TXCNT before it was numbered 0 as well, so frames on the transfer path do not count
    // upward.
    EXPECT_EQ(rej[0].view.oseqno, 0);
    EXPECT_EQ(rej[0].ies()[0].number(), kId);
    EXPECT_EQ(target->received_iax(IAX_CMD_TXREJ, true).size(), 11u);
}

TEST_F(EndpointTest, RejectAbandonsTheTransferPath) {
    request();
    bridge->send_iax(s->callno, IAX_CMD_TXREJ, Ies().u32(IAX_IE_TRANSFERID, kId));
    auto events = step();
    ASSERT_EQ(kinds(events), std::vector<int>{IAX_EV_TXREJ});
    iaxtest::free_events(events);
    EXPECT_EQ(s->transfer_state, transfer_phase::none);
    const size_t sent_before = net->sent().size();
    events = iaxtest::run_for(30000, 50);
    iaxtest::free_events(events);
    for (size_t i = sent_before; i < net->sent().size(); ++i)
        EXPECT_NE(net->sent()[i].to.sin_port, 0) << "nothing goes to the cleared transfer address";
}

} // namespace
