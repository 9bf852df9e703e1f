// Full-frame dispatch: which frame gives which event by which road, the
// rows without a handler, the ACCEPT format check and VNAK retransmission.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/send.h"
#include "inbound_fixture.h"
#include "support/manual_clock.h"
#include "support/peer_exchange.h"

namespace inbound_test {
namespace {

class InboundDispatch : public InboundTest {
  protected:
    void SetUp() override {
        InboundTest::SetUp();
        iax_disable_jitterbuffer();
    }
    // Feeds one frame numbered as the session expects next (an ACK moves
    // nothing); returns the direct event, and in *queued the events that came
    // out of the loop afterwards.
    iax_event *deliver(int type, int subclass_byte, const Bytes &payload,
                       std::vector<iax_event *> *queued) {
        iax_event *direct = feed(frame(s->iseqno, 0, type, subclass_byte, payload));
        *queued = drain();
        return direct;
    }
    // Sends `n` reliable LAGRQs, numbered on from the session's oseqno, and
    // clears the record of what was sent.
    void send_lagrqs(int n) {
        const auto now = iaxtest::ManualClock::now();
        for (int i = 0; i < n; ++i)
            iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, now);
        net->clear_sent();
    }
    // The sequence numbers of the LAGRQs sent since, in sending order.
    std::vector<int> lagrq_seqnos_sent() const {
        std::vector<int> order;
        for (const auto &f : sent())
            if (f.is_iax(IAX_CMD_LAGRQ))
                order.push_back(f.oseqno);
        return order;
    }
};

struct RoadCase {
    int type;
    int subclass_byte;
    int kind;     // -1: no event at all
    bool direct;  // handed out by the call that read the frame
    int subclass; // of the event
    bool copied;  // payload in data
};

TEST_F(InboundDispatch, FrameTypesControlsAndHtmlByRow) {
    const RoadCase cases[] = {
        {IAX_FRAME_DTMF, '5', IAX_EV_DTMF, true, '5', false},
        {IAX_FRAME_VOICE, 0x84, IAX_EV_VOICE, false, 0x10, true},
        {IAX_FRAME_TEXT, 0, IAX_EV_TEXT, false, 0, true},
        {IAX_FRAME_IMAGE, 0x82, IAX_EV_IMAGE, false, 4, true},
        {IAX_FRAME_CNG, 7, IAX_EV_CNG, false, 7, true},
        {IAX_FRAME_CONTROL, IAX_CONTROL_RINGING, IAX_EV_RINGING, false, 0, false},
        {IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER, IAX_EV_ANSWER, false, 0, false},
        {IAX_FRAME_CONTROL, IAX_CONTROL_BUSY, IAX_EV_BUSY, false, 0, false},
        {IAX_FRAME_CONTROL, IAX_CONTROL_CONGESTION, IAX_EV_BUSY, false, 0, false},
        {IAX_FRAME_CONTROL, IAX_CONTROL_HANGUP, -1, false, 0, false},
        {IAX_FRAME_HTML, 1, IAX_EV_URL, false, 1, true},
        {IAX_FRAME_HTML, 16, IAX_EV_LOADCOMPLETE, false, 0, false},
        {IAX_FRAME_HTML, 18, IAX_EV_LINKURL, false, 18, true},
        {IAX_FRAME_HTML, 19, IAX_EV_UNLINK, false, 0, false},
        {IAX_FRAME_HTML, 20, IAX_EV_LINKREJECT, false, 0, false},
        {IAX_FRAME_HTML, 0x81, -1, false, 0, false},
        {IAX_FRAME_NULL, 0, -1, false, 0, false},
        {200, 0, -1, false, 0, false},
        {IAX_FRAME_IAX, IAX_CMD_DPREP, IAX_EV_DPREP, true, 0, true},
        {IAX_FRAME_IAX, IAX_CMD_UNQUELCH, IAX_EV_UNQUELCH, true, 0, true},
        {IAX_FRAME_IAX, IAX_CMD_QUELCH, IAX_EV_QUELCH, true, 0, true},
        {IAX_FRAME_IAX, IAX_CMD_PONG, IAX_EV_PONG, true, 0, true},
        {IAX_FRAME_IAX, IAX_CMD_AUTHREQ, IAX_EV_AUTHREQ, false, 0, true},
        {IAX_FRAME_IAX, IAX_CMD_REGACK, IAX_EV_REGACK, false, 0, true},
        {IAX_FRAME_IAX, IAX_CMD_REGREJ, IAX_EV_REGREJ, false, 0, true},
        {IAX_FRAME_IAX, IAX_CMD_ACK, -1, false, 0, false},
        {IAX_FRAME_IAX, IAX_CMD_TRANSFER, -1, false, 0, false},
        {IAX_FRAME_IAX, IAX_CMD_REGREQ, -1, false, 0, false},
        // A TXREL outside a transfer is only acknowledged.
        {IAX_FRAME_IAX, IAX_CMD_TXREL, -1, false, 0, false},
    };
    const Bytes text = {'h', 'i', 0};
    const Bytes flag_ie = iaxtest::Ies().flag(IAX_IE_AUTOANSWER).bytes;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " subclass " << c.subclass_byte);
        const Bytes &payload = c.type == IAX_FRAME_IAX ? flag_ie : text;
        std::vector<iax_event *> queued;
        iax_event *direct = deliver(c.type, c.subclass_byte, payload, &queued);
        iax_event *e = c.direct ? direct : (queued.empty() ? nullptr : queued[0]);
        EXPECT_EQ(c.direct ? queued.size() : size_t(direct != nullptr), 0u);
        if (c.kind < 0) {
            EXPECT_EQ(direct, nullptr);
            EXPECT_TRUE(queued.empty());
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->kind, c.kind);
            EXPECT_EQ(e->subclass, c.subclass);
            EXPECT_EQ(e->session, s);
            if (c.copied) {
                ASSERT_EQ(e->datalen, static_cast<int>(payload.size()));
                if (c.type != IAX_FRAME_IAX) {
                    EXPECT_EQ(std::memcmp(e->data, payload.data(), payload.size()), 0);
                }
            } else {
                EXPECT_EQ(e->datalen, 0);
            }
        }
        iax_event_free(direct);
        iaxtest::free_events(queued);
    }
    EXPECT_EQ(s->peer_quelched, 1);
    EXPECT_EQ(s->rx_voice_format, 0x10);
}

TEST_F(InboundDispatch, UnknownRowsWriteTheirLinesAndOnlyCommandsAreAcked) {
    struct LineCase {
        int type;
        int subclass_byte;
        const char *line;
        bool acked;
    } cases[] = {
        {200, 0, "Don't know what to do with frame type -56\n", false},
        {IAX_FRAME_CONTROL, IAX_CONTROL_HANGUP, "Don't know what to do with ZEL control 1\n",
         false},
        {IAX_FRAME_HTML, 0x81, "Don't know how to handle HTML type 129 frames\n", false},
        {IAX_FRAME_IAX, IAX_CMD_TRANSFER, "Don't know what to do with IAX command 34\n", true},
    };
    for (const auto &c : cases) {
        net->clear_sent();
        DebugCapture log;
        std::vector<iax_event *> queued;
        EXPECT_EQ(deliver(c.type, c.subclass_byte, {}, &queued), nullptr);
        EXPECT_TRUE(queued.empty());
        EXPECT_TRUE(contains(log.text(), std::string("in iax_header_to_event: ") + c.line))
            << log.text();
        EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_ACK), c.acked ? 1u : 0u) << c.line;
    }
}

TEST_F(InboundDispatch, UnparsableElementsAreAcknowledgedAndDropped) {
    std::strcpy(iax_errstr, "");
    std::vector<iax_event *> queued;
    // The last element claims 9 bytes where 2 are left.
    EXPECT_EQ(deliver(IAX_FRAME_IAX, IAX_CMD_NEW, {IAX_IE_CALLED_NUMBER, 9, '1', '2'}, &queued),
              nullptr);
    EXPECT_TRUE(queued.empty());
    EXPECT_STREQ(iax_errstr, "Unable to parse IE's");
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_ACK), 1u);
    EXPECT_EQ(s->iseqno, 1);
}

TEST_F(InboundDispatch, NewTakesCapabilityAndElementsPointIntoTheEvent) {
    place_call(0xFFFF);
    std::vector<iax_event *> queued;
    deliver(IAX_FRAME_IAX, IAX_CMD_NEW,
            iaxtest::Ies().str(IAX_IE_CALLED_NUMBER, "1234").str(IAX_IE_USERNAME, "bob").bytes,
            &queued);
    ASSERT_EQ(queued.size(), 1u);
    iax_event *e = queued[0];
    EXPECT_EQ(e->kind, IAX_EV_NEW);
    EXPECT_EQ(s->capability, 0u); // no CAPABILITY element
    ASSERT_NE(e->ies.called_number, nullptr);
    EXPECT_STREQ(e->ies.called_number, "1234");
    EXPECT_STREQ(e->ies.username, "bob");
    auto *base = reinterpret_cast<char *>(e->data);
    EXPECT_TRUE(e->ies.called_number >= base && e->ies.called_number < base + e->datalen);
    iaxtest::free_events(queued);
}

TEST_F(InboundDispatch, AcceptFormatCheck) {
    place_call(0x6);
    std::vector<iax_event *> queued;
    Bytes ies = iaxtest::Ies().u32(IAX_IE_FORMAT, 4).bytes;
    EXPECT_EQ(deliver(IAX_FRAME_IAX, IAX_CMD_ACCEPT, ies, &queued), nullptr);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->kind, IAX_EV_ACCEPT);
    iaxtest::free_events(queued);
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_REJECT), 0u);
}

TEST_F(InboundDispatch, AcceptWithoutACommonFormatIsRejectedAndTheApplicationToldAtOnce) {
    place_call(0x2);
    std::vector<iax_event *> queued;
    Bytes ies = iaxtest::Ies().u32(IAX_IE_FORMAT, 4).bytes;
    iax_event *e = deliver(IAX_FRAME_IAX, IAX_CMD_ACCEPT, ies, &queued);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_REJECT);
    EXPECT_TRUE(queued.empty());
    EXPECT_FALSE(live(s)); // ended at hand-out
    ASSERT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_REJECT), 1u);
    for (const auto &f : sent()) {
        if (f.is_iax(IAX_CMD_REJECT)) {
            EXPECT_EQ(iaxtest::text_of(f.payload, IAX_IE_CAUSE), "Unable to negotiate codec");
        }
    }
    iax_event_free(e);
    // The REJECT's retained copy falls due later and finds the session gone.
    auto later = iaxtest::run_for(40000, 100);
    EXPECT_TRUE(later.empty());
    iaxtest::free_events(later);
}

TEST_F(InboundDispatch, VideoKeepsTheMarkerInTheEventOnly) {
    std::vector<iax_event *> queued;
    // 1 << 16 compressed is 0x90; the marker is 0x40.
    deliver(IAX_FRAME_VIDEO, 0x90 | 0x40, {9, 9}, &queued);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->subclass, (1 << 16) + 1);
    EXPECT_EQ(s->rx_video_format, 1 << 16);
    iaxtest::free_events(queued);
    // The next video mini frame without the marker.
    feed(video_mini(0x0010));
    queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->subclass, 1 << 16);
    iaxtest::free_events(queued);
}

TEST_F(InboundDispatch, ImageOfOneHundredBytes) {
    std::vector<iax_event *> queued;
    Bytes img(100);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<uint8_t>(i);
    deliver(IAX_FRAME_IMAGE, 1, img, &queued);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->kind, IAX_EV_IMAGE);
    ASSERT_EQ(queued[0]->datalen, 100);
    EXPECT_EQ(queued[0]->data[99], 99);
    iaxtest::free_events(queued);
}

TEST_F(InboundDispatch, PingIsAnsweredAndNeverReachesTheApplication) {
    Bytes ping = frame(0, 0, IAX_FRAME_IAX, IAX_CMD_PING, {}, 2468);
    net->inject(peer, ping.data(), ping.size());
    EXPECT_EQ(iax_get_event(0), nullptr);
    ASSERT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_PONG), 1u);
    EXPECT_EQ(last_sent().ts, 2468u);
    EXPECT_TRUE(live(s));
}

TEST_F(InboundDispatch, PokeIsAnsweredAndEndsItsSession) {
    iax_event *e = feed(frame(0, 0, IAX_FRAME_IAX, IAX_CMD_POKE, {}, 99));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_PONG), 1u);
    EXPECT_FALSE(live(s));
}

TEST_F(InboundDispatch, LagrqIsAnsweredWithLagrpAtHandOut) {
    std::vector<iax_event *> queued;
    EXPECT_EQ(deliver(IAX_FRAME_IAX, IAX_CMD_LAGRQ, {}, &queued), nullptr);
    EXPECT_TRUE(queued.empty());
    ASSERT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_LAGRP), 1u);
    EXPECT_EQ(last_sent().ts, 1000u);
}

TEST_F(InboundDispatch, LagrpCarriesTheMeasuredLag) {
    const auto now = iaxtest::ManualClock::now();
    // Our clock starts now; 500 ms later the peer's echo of stamp 100 arrives.
    iax::calc_outgoing_timestamp(s, 0, nullptr, now);
    iaxtest::ManualClock::advance_ms(500);
    iax_event *e = feed(frame(0, 0, IAX_FRAME_IAX, IAX_CMD_LAGRP, {}, 100));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_LAGRP);
    EXPECT_EQ(e->ts, 400u);
    iax_event_free(e);
}

TEST_F(InboundDispatch, VnakRetransmitsInSequenceOrderAcrossTheWrap) {
    iaxtest::send_acknowledged_to_peer(s, 254);
    send_lagrqs(4); // 254, 255, 0, 1
    // The peer misses everything from 254 on; its iseqno 254 acknowledges
    // nothing new. It takes a frame only after every one before it, so 0 and
    // 1 sent ahead of 254 would be dropped again.
    push(frame(0, 254, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_EQ(lagrq_seqnos_sent(), (std::vector<int>{254, 255, 0, 1}));
    EXPECT_TRUE(drain().empty());
    // At once from the middle of the wrapped window (the peer took 254 of
    // that resend, 255 was lost again): 255, then 0 and 1.
    net->clear_sent();
    push(frame(0, 255, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_EQ(lagrq_seqnos_sent(), (std::vector<int>{255, 0, 1}));
}

TEST_F(InboundDispatch, VnakLeavesAcknowledgedFramesStillQueuedAlone) {
    send_lagrqs(4); // 0..3
    // Its iseqno 2 acknowledges 0 and 1 first; their cancelled copies are
    // still queued but the peer has them: only 2 and 3 go again.
    push(frame(0, 2, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_EQ(lagrq_seqnos_sent(), (std::vector<int>{2, 3}));
    // A VNAK from before those acknowledgements (late, reordered) asks from
    // 0: only 0 and 1 are from there on, and the peer has them.
    net->clear_sent();
    push(frame(0, 0, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_TRUE(lagrq_seqnos_sent().empty());
}

TEST_F(InboundDispatch, VnakWithoutAcknowledgementSendsFromItsNumberOn) {
    iaxtest::send_acknowledged_to_peer(s, 1);
    send_lagrqs(4); // 1..4
    // From the transfer target: nothing is acknowledged, 3 and 4 go again.
    iaxtest::set_transfer_target(s, net->addr(2), 0, 0, iax::transfer_phase::started);
    push_from(frame(0, 3, IAX_FRAME_IAX, IAX_CMD_VNAK), net->addr(2));
    EXPECT_EQ(s->unacked_seqno, 1);
    EXPECT_EQ(lagrq_seqnos_sent(), (std::vector<int>{3, 4}));
}

// A VNAK makes us send everything it names again: only for a peer that has
// acknowledged something of ours (a forged source has not), and once a round
// trip, however many come (74k VNAKs used to draw 43 times their bytes).
TEST_F(InboundDispatch, VnakResendsOnlyForAPeerThatAcknowledgedAndOnceARoundTrip) {
    send_lagrqs(4); // 0..3, none acknowledged
    for (int i = 0; i < 20; ++i)
        push(frame(0, 0, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_TRUE(lagrq_seqnos_sent().empty()) << "the peer never acknowledged anything";
    iaxtest::send_acknowledged_to_peer(s, 1); // 4
    send_lagrqs(2);                           // 5, 6
    for (int i = 0; i < 20; ++i)
        push(frame(0, 5, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_EQ(lagrq_seqnos_sent(), (std::vector<int>{5, 6})) << "once, for twenty";
    net->clear_sent();
    iaxtest::ManualClock::advance_ms(s->rtt_ms + 10);
    push(frame(0, 5, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_EQ(lagrq_seqnos_sent(), (std::vector<int>{5, 6})) << "again a round trip later";
}

// Within a round trip of a resend only a VNAK from further on draws frames
// again: the peer took the first of them, so the one it asks for now was lost
// again and must not wait for its timer; the same number again is a repeat.
TEST_F(InboundDispatch, VnakWithinARoundTripIsAnsweredOnlyFromFurtherOn) {
    iaxtest::send_acknowledged_to_peer(s, 1); // 0
    send_lagrqs(3);                           // 1, 2, 3
    push(frame(0, 1, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_EQ(lagrq_seqnos_sent(), (std::vector<int>{1, 2, 3}));
    net->clear_sent();
    for (int i = 0; i < 20; ++i)
        push(frame(0, 1, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_TRUE(lagrq_seqnos_sent().empty()) << "a repeat within the round trip";
    // 1 arrived, the copy of 2 was lost.
    push(frame(0, 2, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_EQ(lagrq_seqnos_sent(), (std::vector<int>{2, 3})) << "answered at once";
    net->clear_sent();
    push(frame(0, 1, IAX_FRAME_IAX, IAX_CMD_VNAK)); // late, reordered
    push(frame(0, 2, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_TRUE(lagrq_seqnos_sent().empty()) << "nothing further on";
    iaxtest::ManualClock::advance_ms(s->rtt_ms + 10);
    push(frame(0, 2, IAX_FRAME_IAX, IAX_CMD_VNAK));
    EXPECT_EQ(lagrq_seqnos_sent(), (std::vector<int>{2, 3})) << "a round trip later";
}

} // namespace
} // namespace inbound_test
