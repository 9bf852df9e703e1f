// A native transfer among three endpoints played by one library over the
// fake network: A and C each call the bridge B; B then lets A and C talk to
// each other directly and drops out of the media path.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/same_addr.h"
#include "engine/session.h"
#include "support/frame_view.h"
#include "support/library_fixture.h"
#include "support/scripted_peer.h"

namespace {

using iaxtest::Datagram;
using iaxtest::find_ie;
using iaxtest::FrameView;
using iaxtest::read_ies;

constexpr int kBridge = 0, kA = 1, kC = 2;
constexpr int kUlaw = 4;

class NativeTransferTest : public iaxtest::LibraryTest {
  protected:
    // Runs the loop for `ms`, answering every incoming call at the bridge,
    // and keeps the other events.
    void pump(int64_t ms) {
        for (int64_t t = 0; t < ms; ++t) {
            iaxtest::ManualClock::advance_ms(1);
            for (iax_event *e : iaxtest::drain_events()) {
                if (e->kind == IAX_EV_NEW) {
                    bridge_legs.push_back(e->session);
                    iax_accept(e->session, kUlaw);
                    iax_answer(e->session);
                }
                seen.push_back({e->kind, e->session});
                if (e->kind == IAX_EV_TEXT && e->datalen > 0)
                    texts[e->session].emplace_back(reinterpret_cast<const char *>(e->data),
                                                   strnlen(reinterpret_cast<const char *>(e->data),
                                                           static_cast<size_t>(e->datalen)));
                iax_event_free(e);
            }
        }
    }

    iax_session *dial_bridge(int endpoint) {
        iax_session *s = iax_session_new();
        iax_set_sendto(s, iaxtest::FakeNetwork::sender(endpoint));
        EXPECT_GE(iax_call(s, "100", "caller", "127.0.0.1/200", nullptr, 0, kUlaw, kUlaw), 0);
        return s;
    }

    // A and C each call the bridge, which answers both.
    void set_up_calls() {
        a = dial_bridge(kA);
        pump(500);
        c = dial_bridge(kC);
        pump(500);
        ASSERT_EQ(bridge_legs.size(), 2u);
        ba = bridge_legs[0];
        bc = bridge_legs[1];
        ASSERT_EQ(count(IAX_EV_ANSWER, a), 1);
        ASSERT_EQ(count(IAX_EV_ANSWER, c), 1);
    }

    int count(int kind, const iax_session *s) const {
        int n = 0;
        for (const auto &[k, session] : seen)
            n += k == kind && session == s;
        return n;
    }

    // The full frames of IAX command `cmd` sent from endpoint `from` to
    // endpoint `to`, first transmissions only.
    std::vector<FrameView> sent_iax(int from, int to, int cmd) const {
        std::vector<FrameView> out;
        for (const Datagram &d : net->sent()) {
            FrameView v = FrameView::parse(d.bytes);
            if (d.from_endpoint == from && iaxtest::same_addr(d.to, net->addr(to)) &&
                v.is_iax(cmd) && !v.retransmitted)
                out.push_back(v);
        }
        return out;
    }

    struct Seen {
        int kind;
        const iax_session *session;
    };
    std::vector<Seen> seen;
    std::map<const iax_session *, std::vector<std::string>> texts; // by the session they reached
    std::vector<iax_session *> bridge_legs;
    iax_session *a = nullptr, *c = nullptr;   // the callers
    iax_session *ba = nullptr, *bc = nullptr; // the bridge's legs to them
};

TEST_F(NativeTransferTest, PeersEndUpTalkingDirectly) {
    ASSERT_NO_FATAL_FAILURE(set_up_calls());
    // Some voice on the calls first, so the transfer interrupts live streams.
    const uint8_t voice[160] = {};
    for (int i = 0; i < 5; ++i) {
        iax_send_voice(a, kUlaw, voice, sizeof voice, 160);
        iax_send_voice(c, kUlaw, voice, sizeof voice, 160);
        pump(20);
    }
    seen.clear();

    ASSERT_EQ(iax_setup_transfer(ba, bc), 0);
    pump(200);

    // TXREQ: the same id to both, each naming the other peer and its call.
    auto req_a = sent_iax(kBridge, kA, IAX_CMD_TXREQ);
    auto req_c = sent_iax(kBridge, kC, IAX_CMD_TXREQ);
    ASSERT_EQ(req_a.size(), 1u);
    ASSERT_EQ(req_c.size(), 1u);
    auto ies_a = read_ies(req_a[0].payload), ies_c = read_ies(req_c[0].payload);
    EXPECT_EQ(find_ie(ies_a, IAX_IE_TRANSFERID)->number(),
              find_ie(ies_c, IAX_IE_TRANSFERID)->number());
    EXPECT_TRUE(iaxtest::same_addr(find_ie(ies_a, IAX_IE_APPARENT_ADDR)->address(), net->addr(kC)));
    EXPECT_TRUE(iaxtest::same_addr(find_ie(ies_c, IAX_IE_APPARENT_ADDR)->address(), net->addr(kA)));
    EXPECT_EQ(find_ie(ies_a, IAX_IE_CALLNO)->number(), unsigned(c->callno));
    EXPECT_EQ(find_ie(ies_c, IAX_IE_CALLNO)->number(), unsigned(a->callno));

    // The peers contact each other, then report to the bridge.
    for (auto [from, to] : {std::pair{kA, kC}, std::pair{kC, kA}}) {
        EXPECT_EQ(sent_iax(from, to, IAX_CMD_TXCNT).size(), 1u);
        EXPECT_EQ(sent_iax(from, to, IAX_CMD_TXACC).size(), 1u);
        EXPECT_EQ(sent_iax(from, kBridge, IAX_CMD_TXREADY).size(), 1u);
        EXPECT_EQ(sent_iax(kBridge, from, IAX_CMD_TXREL).size(), 1u);
    }
    auto cnt = sent_iax(kA, kC, IAX_CMD_TXCNT)[0];
    EXPECT_EQ(cnt.scallno, a->callno);
    EXPECT_EQ(cnt.dcallno, c->callno);

    int txready = 0;
    for (const Seen &s : seen)
        txready += s.kind == IAX_EV_TXREADY;
    EXPECT_EQ(txready, 1);
    EXPECT_EQ(count(IAX_EV_TXREADY, ba) + count(IAX_EV_TXREADY, bc), 1);
    EXPECT_EQ(count(IAX_EV_TXREL, a), 1);
    EXPECT_EQ(count(IAX_EV_TXREL, c), 1);
    EXPECT_TRUE(iaxtest::same_addr(a->peeraddr, net->addr(kC)));
    EXPECT_TRUE(iaxtest::same_addr(c->peeraddr, net->addr(kA)));

    // Voice now goes straight from A to C, numbered and timed afresh.
    net->clear_sent();
    seen.clear();
    for (int i = 0; i < 10; ++i) {
        iax_send_voice(a, kUlaw, voice, sizeof voice, 160);
        pump(20);
    }
    std::vector<FrameView> a_voice;
    for (const Datagram &d : net->sent()) {
        if (d.from_endpoint != kA)
            continue;
        EXPECT_FALSE(iaxtest::same_addr(d.to, net->addr(kBridge))) << "A still sends to the bridge";
        FrameView v = FrameView::parse(d.bytes);
        if ((v.kind == FrameView::Full && v.type == IAX_FRAME_VOICE) || v.kind == FrameView::Mini)
            a_voice.push_back(v);
    }
    ASSERT_GE(a_voice.size(), 9u);
    const FrameView &first = a_voice.front();
    ASSERT_EQ(first.kind, FrameView::Full);
    EXPECT_EQ(first.oseqno, 0);
    EXPECT_EQ(first.scallno, a->callno);
    EXPECT_EQ(first.dcallno, c->callno);
    EXPECT_LE(first.ts, 40u);
    EXPECT_EQ(a_voice[1].kind, FrameView::Mini);
    EXPECT_GE(count(IAX_EV_VOICE, c), 5);
}

// The release and the UNQUELCH that lifts music on hold are reliable: the
// first copy lost, or the peer's ACK of it, still ends with both peers moved
// over, each event once, and no IAX_EV_TIMEOUT at the bridge.
TEST_F(NativeTransferTest, ReleaseAndUnquelchSurviveALostCopy) {
    struct Case {
        const char *name;
        int from, to, cmd; // the first datagram of this kind is lost
    } cases[] = {
        {"TXREL to A lost", kBridge, kA, IAX_CMD_TXREL},
        {"A's ACK of the TXREL lost", kA, kBridge, IAX_CMD_ACK},
        {"UNQUELCH to A lost", kBridge, kA, IAX_CMD_UNQUELCH},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        seen.clear();
        bridge_legs.clear();
        ASSERT_NO_FATAL_FAILURE(set_up_calls());
        ASSERT_GE(iax_quelch_moh(ba, 1), 0);
        pump(200);
        bool released = false, lost = false;
        net->lose_where([&](const Datagram &d) {
            FrameView v = FrameView::parse(d.bytes);
            if (d.from_endpoint == kBridge && iaxtest::same_addr(d.to, net->addr(kA)) &&
                v.is_iax(IAX_CMD_TXREL))
                released = true;
            // An ACK counts only once the TXREL has gone out: it is its ACK.
            const bool candidate = d.from_endpoint == k.from &&
                                   iaxtest::same_addr(d.to, net->addr(k.to)) && v.is_iax(k.cmd) &&
                                   (k.cmd != IAX_CMD_ACK || released);
            if (!candidate || lost)
                return false;
            lost = true;
            return true;
        });
        seen.clear();
        ASSERT_EQ(iax_setup_transfer(ba, bc), 0);
        pump(45000); // longer than every retransmission runs
        EXPECT_TRUE(lost);
        EXPECT_EQ(count(IAX_EV_TXREL, a), 1);
        EXPECT_EQ(count(IAX_EV_TXREL, c), 1);
        EXPECT_EQ(count(IAX_EV_UNQUELCH, a), 1);
        EXPECT_TRUE(iaxtest::same_addr(a->peeraddr, net->addr(kC)));
        EXPECT_TRUE(iaxtest::same_addr(c->peeraddr, net->addr(kA)));
        EXPECT_EQ(count(IAX_EV_TIMEOUT, ba) + count(IAX_EV_TIMEOUT, bc), 0);
        EXPECT_EQ(count(IAX_EV_TXREADY, ba) + count(IAX_EV_TXREADY, bc), 1);
        net->lose_where(nullptr);
    }
}

// After the move both endpoints number their frames afresh, and the
// acknowledgement window and the VNAK memory start over with them: 30 s of
// texts both ways from the release on (a burst first), one lost each way,
// arrive once each
// and in order, nothing the peer acknowledged is sent again and nobody
// times out. The window used to keep its start from the old path, so frames
// of the new path the peer had acknowledged stayed retained, went out ten
// times and ended in IAX_EV_TIMEOUT on a healthy call.
TEST_F(NativeTransferTest, MovedCallsAcknowledgeAndRecoverAsFreshOnes) {
    ASSERT_NO_FATAL_FAILURE(set_up_calls());
    ASSERT_EQ(iax_setup_transfer(ba, bc), 0);
    pump(300);
    ASSERT_TRUE(iaxtest::same_addr(a->peeraddr, net->addr(kC)));
    ASSERT_TRUE(iaxtest::same_addr(c->peeraddr, net->addr(kA)));
    texts.clear();
    seen.clear();
    net->clear_sent();

    // The 8th text A sends on the new path and the 12th of C's are lost.
    int from_a = 0, from_c = 0;
    net->lose_where([&](const Datagram &d) {
        FrameView v = FrameView::parse(d.bytes);
        if (v.kind != FrameView::Full || v.type != IAX_FRAME_TEXT || v.retransmitted)
            return false;
        if (d.from_endpoint == kA)
            return ++from_a == 8;
        if (d.from_endpoint == kC)
            return ++from_c == 12;
        return false;
    });
    std::vector<std::string> sent_a, sent_c;
    // A burst first, before any acknowledgement can come back, then a text
    // each way every 100 ms.
    for (int i = 0; i < 5; ++i) {
        sent_a.push_back("burst a" + std::to_string(i));
        sent_c.push_back("burst c" + std::to_string(i));
        ASSERT_GT(iax_send_text(a, sent_a.back().c_str()), 0);
        ASSERT_GT(iax_send_text(c, sent_c.back().c_str()), 0);
    }
    for (int i = 0; i < 300; ++i) {
        sent_a.push_back("a" + std::to_string(i));
        sent_c.push_back("c" + std::to_string(i));
        ASSERT_GT(iax_send_text(a, sent_a.back().c_str()), 0);
        ASSERT_GT(iax_send_text(c, sent_c.back().c_str()), 0);
        pump(100);
    }
    pump(10000);
    net->lose_where(nullptr);

    EXPECT_EQ(texts[c], sent_a);
    EXPECT_EQ(texts[a], sent_c);
    EXPECT_EQ(count(IAX_EV_TIMEOUT, a) + count(IAX_EV_TIMEOUT, c), 0);
    // Only the lost text, and what went behind it before the VNAK asked for
    // it, is sent again: nothing acknowledged.
    for (int from : {kA, kC}) {
        int again = 0;
        for (const Datagram &d : net->sent())
            again += d.from_endpoint == from && FrameView::parse(d.bytes).retransmitted;
        EXPECT_GE(again, 1) << "from " << from;
        EXPECT_LE(again, 4) << "from " << from;
    }
}

// The bridge acts on one TXREADY per leg however often the link delivers it,
// and keeps its legs' peers: each old peer's ACK of the TXREL (sent with its
// own call numbers before it moves) ends that TXREL, which goes out once.
// Each repeated TXREADY used to rerun the release (2 to 4 IAX_EV_TXREADY
// with duplication on the link), and each TXREL went out ten times.
TEST_F(NativeTransferTest, OneReleaseSentOnceOnCleanAndDuplicatingLinks) {
    for (double duplicate : {0.0, 1.0}) {
        SCOPED_TRACE(duplicate ? "every datagram duplicated" : "clean link");
        TearDown();
        SetUp();
        seen.clear();
        bridge_legs.clear();
        ASSERT_NO_FATAL_FAILURE(set_up_calls());
        for (int peer : {kA, kC}) {
            iaxtest::LinkProfile p;
            p.duplicate = duplicate;
            net->set_link(peer, kBridge, p);
            net->set_link(kBridge, peer, p);
        }
        seen.clear();
        ASSERT_EQ(iax_setup_transfer(ba, bc), 0);
        pump(30000);
        EXPECT_EQ(count(IAX_EV_TXREADY, ba) + count(IAX_EV_TXREADY, bc), 1);
        EXPECT_EQ(count(IAX_EV_TXREL, a), 1);
        EXPECT_EQ(count(IAX_EV_TXREL, c), 1);
        for (int peer : {kA, kC}) {
            int releases = 0;
            for (const Datagram &d : net->sent())
                releases += d.from_endpoint == kBridge &&
                            iaxtest::same_addr(d.to, net->addr(peer)) &&
                            FrameView::parse(d.bytes).is_iax(IAX_CMD_TXREL);
            EXPECT_EQ(releases, 1) << "TXREL to endpoint " << peer;
        }
        EXPECT_TRUE(iaxtest::same_addr(a->peeraddr, net->addr(kC)));
        EXPECT_TRUE(iaxtest::same_addr(c->peeraddr, net->addr(kA)));
        for (const iax_session *s : {a, c, ba, bc})
            EXPECT_EQ(count(IAX_EV_TIMEOUT, s), 0);
    }
}

} // namespace
