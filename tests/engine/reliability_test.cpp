// Full-frame reliability: the implicit acknowledgement window, the
// sequence check with VNAK and duplicate ACK, and the final acknowledgement.
#include <gtest/gtest.h>

#include "engine/retained.h"
#include "engine/send.h"
#include "inbound_fixture.h"
#include "support/manual_clock.h"
#include "support/peer_exchange.h"

namespace inbound_test {
namespace {

class InboundReliability : public InboundTest {
  protected:
    void SetUp() override {
        InboundTest::SetUp();
        iax_disable_jitterbuffer();
    }
    // Sends `n` reliable frames of our own so that the window has content.
    void send_own(int n) {
        for (int i = 0; i < n; ++i)
            iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_LAGRQ}, iaxtest::ManualClock::now());
    }
    std::vector<int> retries_by_seqno() {
        std::vector<int> out(256, -2);
        iax::retained_for_each(s, [&](iax_frame *f) { out[f->oseqno] = f->retries_left; });
        return out;
    }
};

TEST_F(InboundReliability, InOrderVoiceIsCountedAndAcknowledged) {
    push(frame(0, 0, IAX_FRAME_VOICE, 4, Bytes(160, 1), 777));
    EXPECT_EQ(s->iseqno, 1);
    auto f = last_sent();
    EXPECT_TRUE(f.is_iax(IAX_CMD_ACK));
    EXPECT_EQ(f.ts, 777u);
    EXPECT_EQ(f.oseqno, 0); // the frame's iseqno
    EXPECT_EQ(f.iseqno, 1);
    drain_and_free();
}

TEST_F(InboundReliability, AnAckIsNeitherCountedNorAcknowledged) {
    push(frame(0, 0, IAX_FRAME_IAX, IAX_CMD_ACK));
    EXPECT_EQ(s->iseqno, 0);
    EXPECT_TRUE(net->sent().empty());
    EXPECT_TRUE(drain().empty());
}

TEST_F(InboundReliability, ACopyOfAFrameAlreadyTakenIsAckedAndDropped) {
    Bytes nw = frame(0, 0, IAX_FRAME_IAX, IAX_CMD_NEW, {}, 50);
    push(nw);
    auto first = drain();
    ASSERT_EQ(first.size(), 1u);
    iaxtest::free_events(first);
    net->clear_sent();
    DebugCapture log;
    push(nw);
    auto text = log.text();
    EXPECT_TRUE(contains(text, "Packet arrived out of order (expecting 1, got 0) (frametype = 6, "
                               "subclass = 1)\n"));
    EXPECT_TRUE(contains(text, "in iax_header_to_event: Acking anyway\n"));
    auto f = last_sent();
    EXPECT_TRUE(f.is_iax(IAX_CMD_ACK));
    EXPECT_EQ(f.ts, 50u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(InboundReliability, OneVnakPerExpectedNumber) {
    iaxtest::take_in_order_from_peer(s, 10);
    push(frame(12, 0, IAX_FRAME_VOICE, 4));
    push(frame(13, 0, IAX_FRAME_VOICE, 4));
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_VNAK), 1u);
    EXPECT_EQ(last_sent().oseqno, 10);
    EXPECT_EQ(s->last_vnak_seqno, 10);
    EXPECT_EQ(s->iseqno, 10);
    EXPECT_TRUE(drain().empty());
    // Frame 10 arrives; a new gap at 11 is asked for again.
    push(frame(10, 0, IAX_FRAME_VOICE, 4));
    net->clear_sent();
    push(frame(12, 0, IAX_FRAME_VOICE, 4));
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_VNAK), 1u);
    EXPECT_EQ(last_sent().oseqno, 11);
    auto events = drain();
    EXPECT_EQ(events.size(), 1u);
    iaxtest::free_events(events);
}

TEST_F(InboundReliability, ThePeersIseqnoCancelsWithinTheWindowOnly) {
    iaxtest::send_acknowledged_to_peer(s, 3);
    send_own(3); // 3, 4, 5; oseqno 6
    {
        DebugCapture log;
        push(frame(0, 7, IAX_FRAME_IAX, IAX_CMD_ACK));
        EXPECT_TRUE(contains(log.text(), "Received iseqno 7 not within window 3->6\n"));
        EXPECT_EQ(s->unacked_seqno, 3);
        EXPECT_EQ(retries_by_seqno()[3], 10);
    }
    DebugCapture log;
    push(frame(0, 6, IAX_FRAME_IAX, IAX_CMD_ACK));
    auto text = log.text();
    for (int x : {3, 4, 5})
        EXPECT_TRUE(
            contains(text, "Cancelling transmission of packet " + std::to_string(x) + "\n"));
    EXPECT_EQ(s->unacked_seqno, 6);
    auto r = retries_by_seqno();
    EXPECT_EQ(r[3], -1);
    EXPECT_EQ(r[4], -1);
    EXPECT_EQ(r[5], -1);
}

TEST_F(InboundReliability, WindowWrapsAroundZero) {
    iaxtest::send_acknowledged_to_peer(s, 254);
    send_own(4); // 254, 255, 0, 1
    push(frame(0, 1, IAX_FRAME_IAX, IAX_CMD_ACK));
    EXPECT_EQ(s->unacked_seqno, 1);
    auto r = retries_by_seqno();
    EXPECT_EQ(r[254], -1);
    EXPECT_EQ(r[255], -1);
    EXPECT_EQ(r[0], -1);
    EXPECT_EQ(r[1], 10);
}

TEST_F(InboundReliability, IseqnoWrapsTo0) {
    iaxtest::take_in_order_from_peer(s, 255);
    push(frame(255, 0, IAX_FRAME_VOICE, 4));
    EXPECT_EQ(s->iseqno, 0);
    drain_and_free();
}

TEST_F(InboundReliability, OnlyThePeerAddressAcknowledges) {
    send_own(2);
    push_from(frame(0, 2, IAX_FRAME_IAX, IAX_CMD_ACK), net->addr(2));
    EXPECT_EQ(s->unacked_seqno, 0);
}

TEST_F(InboundReliability, InvalTouchesNoSequenceNumber) {
    iaxtest::take_in_order_from_peer(s, 5);
    send_own(2);
    push(frame(42, 2, IAX_FRAME_IAX, IAX_CMD_INVAL));
    EXPECT_EQ(s->iseqno, 5);
    EXPECT_EQ(s->unacked_seqno, 0);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_HANGUP);
    iaxtest::free_events(events);
}

TEST_F(InboundReliability, TransferCommandsWhileIseqnoIsZero) {
    // Counted as in order whatever their number; TXREADY advances iseqno by 1.
    push(frame(7, 0, IAX_FRAME_IAX, IAX_CMD_TXREADY));
    EXPECT_EQ(s->iseqno, 1);
    // Tolerated later with a wrong number: processed, iseqno unchanged.
    push(frame(9, 0, IAX_FRAME_IAX, IAX_CMD_TXREADY));
    EXPECT_EQ(s->iseqno, 1);
    EXPECT_EQ(s->last_vnak_seqno, 255);
}

TEST_F(InboundReliability, LastRxTimestampRules) {
    struct Case {
        int type;
        int subclass;
        uint32_t ts;
        uint32_t expect;
    } cases[] = {
        {IAX_FRAME_VOICE, 4, 500, 500}, // mu-law moves it, though 4 is also ACK's number
        {IAX_FRAME_VOICE, 8, 700, 700}, // A-law moves it
        {IAX_FRAME_IAX, IAX_CMD_PONG, 900, 700},
        {IAX_FRAME_IAX, IAX_CMD_LAGRP, 900, 700},
        {IAX_FRAME_CONTROL, IAX_CONTROL_RINGING, 900, 700},
        {IAX_FRAME_IAX, IAX_CMD_LAGRQ, 400, 700}, // older: no change
        {IAX_FRAME_IAX, IAX_CMD_LAGRQ, 900, 900},
    };
    int seq = 0;
    for (const auto &c : cases) {
        push(frame(seq++, 0, c.type, c.subclass, {}, c.ts));
        EXPECT_EQ(s->last_rx_ts, c.expect) << c.type << "/" << c.subclass;
    }
    drain_and_free();
}

TEST_F(InboundReliability, AFrameRefusedAsOutOfOrderStillMovesTheTimestamp) {
    iaxtest::take_in_order_from_peer(s, 3);
    push(frame(9, 0, IAX_FRAME_VOICE, 8, {}, 1234));
    EXPECT_EQ(s->last_rx_ts, 1234u);
}

TEST_F(InboundReliability, NoAckWhenADispatchReplyCarriedTheIseqno) {
    // An ACCEPT without a common format is answered by a REJECT, which
    // already carries our iseqno: no separate ACK follows.
    place_call(0x2);
    iax_event *e = feed(
        frame(0, 0, IAX_FRAME_IAX, IAX_CMD_ACCEPT, iaxtest::Ies().u32(IAX_IE_FORMAT, 4).bytes));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_REJECT);
    iax_event_free(e);
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_REJECT), 1u);
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_ACK), 0u);
}

// A gap in the peer's view of our frames (an earlier frame lost again and
// again): the frames behind it keep their retransmission budget until it
// closes, and this side asks for a missing frame again once a round trip
// has passed.
class GapTest : public InboundReliability {
  protected:
    // One round: every retained frame falls due once (the interval is at
    // most 4 s) and is handled.
    void one_round() {
        iaxtest::ManualClock::advance_ms(4001);
        auto events = drain();
        iaxtest::free_events(events);
    }
};

TEST_F(GapTest, FramesBehindAnUnacknowledgedOneKeepTheirBudgetUntilItArrives) {
    send_own(3); // 0, 1, 2: the peer receives none of them
    for (int round = 0; round < 6; ++round)
        one_round();
    EXPECT_EQ(retries_by_seqno()[0], 4);
    EXPECT_EQ(retries_by_seqno()[1], 10);
    EXPECT_EQ(retries_by_seqno()[2], 10);
    // 0 gets through at last; 1 is now the earliest and spends its budget.
    push(frame(0, 1, IAX_FRAME_IAX, IAX_CMD_ACK));
    one_round();
    EXPECT_EQ(retries_by_seqno()[1], 9);
    EXPECT_EQ(retries_by_seqno()[2], 10);
    // Before, 1 and 2 had spent six of their ten tries by now and would
    // expire four rounds later, with the peer alive and waiting for them.
    for (int round = 0; round < 6; ++round)
        one_round();
    EXPECT_TRUE(live(s));
    EXPECT_EQ(retries_by_seqno()[1], 3);
}

TEST_F(GapTest, TheEarliestFramesBudgetStillEndsACallWithADeadPeer) {
    send_own(2);
    iax_event *timeout = nullptr;
    for (int round = 0; round < 12 && !timeout; ++round) {
        iaxtest::ManualClock::advance_ms(4001);
        for (iax_event *e : drain()) {
            if (e->kind == IAX_EV_TIMEOUT && !timeout)
                timeout = e;
            else
                iax_event_free(e);
        }
    }
    ASSERT_NE(timeout, nullptr);
    iax_event_free(timeout);
}

TEST_F(GapTest, AMissingFrameIsAskedForAgainAfterARoundTrip) {
    iaxtest::take_in_order_from_peer(s, 10);
    iaxtest::set_round_trip(s, 100);
    push(frame(12, 0, IAX_FRAME_VOICE, 4));
    push(frame(13, 0, IAX_FRAME_VOICE, 4));
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_VNAK), 1u);
    // Within twice the round trip, frames ahead ask nothing more.
    iaxtest::ManualClock::advance_ms(150);
    push(frame(14, 0, IAX_FRAME_VOICE, 4));
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_VNAK), 1u);
    // After it, the next one does: that VNAK or its answer was lost.
    iaxtest::ManualClock::advance_ms(60);
    push(frame(15, 0, IAX_FRAME_VOICE, 4));
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_VNAK), 2u);
    EXPECT_EQ(last_sent().oseqno, 10);
    EXPECT_TRUE(drain().empty());
}

} // namespace
} // namespace inbound_test
