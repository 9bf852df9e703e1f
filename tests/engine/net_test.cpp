// Reading and classifying datagrams: short headers, mini and video mini
// frames with their rebuilt timestamps, the transfer lookup, read errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "engine/loop.h"
#include "inbound_fixture.h"
#include "support/same_addr.h"
#include "support/alloc_counter.h"
#include "support/manual_clock.h"
#include "support/peer_exchange.h"

namespace inbound_test {
namespace {

using iaxtest::ManualClock;

class InboundNet : public InboundTest {
  protected:
    // The one event the loop hands out next (jitter buffer off: at once).
    iax_event *next_event() {
        auto events = drain();
        EXPECT_EQ(events.size(), 1u);
        for (size_t i = 1; i < events.size(); ++i)
            iax_event_free(events[i]);
        return events.empty() ? nullptr : events[0];
    }
    int session_count() { return iax::session_count(); }
};

TEST_F(InboundNet, ShortHeadersAreReportedWithTheSender) {
    const Bytes cases[] = {
        {0x00, 0x01, 0x02},                      // under 4 bytes, whatever it holds
        {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // full frame of 11 bytes
        {0x00, 0x00, 0x80, 0x01, 0x00},          // video mini frame of 5 bytes
        {},                                      // nothing at all
    };
    for (const auto &b : cases) {
        std::strcpy(iax_errstr, "");
        DebugCapture log;
        EXPECT_EQ(feed(b), nullptr);
        EXPECT_TRUE(
            contains(log.text(), "in iax_net_process: Short header received from 127.0.0.2\n"))
            << log.text();
        EXPECT_STREQ(iax_errstr, "Short header received from 127.0.0.2\n");
    }
    EXPECT_EQ(session_count(), 1);
}

TEST_F(InboundNet, EmptyMiniFrameGivesVoiceOfTheLastFormat) {
    iax_disable_jitterbuffer();
    iaxtest::take_from_peer(s, IAX_FRAME_VOICE, 4, 1);
    EXPECT_EQ(feed(mini(0x10)), nullptr);
    iax_event *e = next_event();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_VOICE);
    EXPECT_EQ(e->subclass, 4);
    EXPECT_EQ(e->datalen, 0);
    EXPECT_EQ(e->session, s);
    iax_event_free(e);
}

struct MiniTs {
    uint32_t last;
    uint16_t ts;
    uint32_t expect;
    const char *line;
};

TEST_F(InboundNet, MiniFrameTimestampsAreRebuiltAcrossTheWrap) {
    iax_disable_jitterbuffer();
    // The last stamp only grows, so the cases go from the earliest on.
    const MiniTs cases[] = {
        {5, 0xFFF0, 0xFFFFFFF0, "pushed back"},
        {0x0001FFF0, 0x0010, 0x00020010, "pushed forward"},
        {0x00020005, 0xFFF0, 0x0001FFF0, "pushed back"},
        {0x00020005, 0x0100, 0x00020100, nullptr},
    };
    for (const auto &c : cases) {
        // Alternating A-law and mu-law: each full voice frame's stamp is
        // the one the next mini frame is rebuilt against.
        iaxtest::take_from_peer(s, IAX_FRAME_VOICE,
                                (&c - cases) % 2 ? IAX_FORMAT_ULAW : IAX_FORMAT_ALAW, c.last);
        DebugCapture log;
        feed(mini(c.ts, Bytes(160, 0x55)));
        auto text = log.text();
        iax_event *e = next_event();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ts, c.expect);
        EXPECT_EQ(e->datalen, 160);
        EXPECT_EQ(e->data[159], 0x55);
        EXPECT_EQ(contains(text, "timestamp\n"), c.line != nullptr);
        if (c.line) {
            EXPECT_TRUE(contains(text, c.line));
        }
        iax_event_free(e);
    }
}

TEST_F(InboundNet, VideoMiniFrameUsesFifteenBitsAndTheMarker) {
    iax_disable_jitterbuffer();
    // Video names the format; voice (A-law) gives the stamp, which video never moves.
    iaxtest::take_from_peer(s, IAX_FRAME_VIDEO, IAX_FLAG_SC_LOG | 16, 1);
    iaxtest::take_from_peer(s, IAX_FRAME_VOICE, 8, 0x00012345);
    feed(video_mini(0x8123, {1, 2, 3}));
    iax_event *e = next_event();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_VIDEO);
    EXPECT_EQ(e->ts, 0x00010123u);
    EXPECT_EQ(e->subclass, (1 << 16) | 1);
    EXPECT_EQ(e->datalen, 3);
    iax_event_free(e);
    // No unwrapping for video: a low 15-bit value stays in this period.
    iaxtest::take_from_peer(s, IAX_FRAME_VOICE, 8, 0x00017FF0);
    feed(video_mini(0x0005));
    e = next_event();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ts, 0x00010005u);
    EXPECT_EQ(e->subclass, 1 << 16);
    iax_event_free(e);
}

TEST_F(InboundNet, MediaBeforeItsFormatIsDropped) {
    DebugCapture log;
    feed(mini(10, {1}));
    feed(video_mini(10, {1}));
    auto text = log.text();
    EXPECT_TRUE(contains(text, "in iax_miniheader_to_event: No last format received on session " +
                                   std::to_string(s->callno) + "\n"));
    EXPECT_TRUE(contains(text, "in iax_videoheader_to_event: No last video format received on "
                               "session " +
                                   std::to_string(s->callno) + "\n"));
    EXPECT_TRUE(drain().empty());
}

TEST_F(InboundNet, MediaFromAnUnknownPeerCreatesNothing) {
    DebugCapture log;
    EXPECT_EQ(feed_from(mini(10, {1}), net->addr(2)), nullptr);
    EXPECT_EQ(feed_from(video_mini(10, {1}), net->addr(2)), nullptr);
    EXPECT_TRUE(contains(log.text(), "in iax_net_process: No session?\n"));
    EXPECT_EQ(session_count(), 1);
    EXPECT_TRUE(net->sent().empty());
}

TEST_F(InboundNet, TxcntFromAnUnknownTargetFindsTheSessionInTransfer) {
    iax_session *t = iax_session_new();
    iaxtest::aim_at_peer(t, peer, 200);
    // Under way, its target not yet known.
    iaxtest::set_transfer_target(t, sockaddr_in{}, 300, 77, iax::transfer_phase::started);
    const sockaddr_in target = net->addr(2);
    Bytes ies = iaxtest::Ies().u32(IAX_IE_TRANSFERID, 77).bytes;
    // A wrong TRANSFER ID finds nothing.
    Bytes wrong = iaxtest::full_frame(300, t->callno, 10, 0, 0, IAX_FRAME_IAX, IAX_CMD_TXCNT,
                                      iaxtest::Ies().u32(IAX_IE_TRANSFERID, 78).bytes);
    EXPECT_EQ(feed_from(wrong, target), nullptr);
    EXPECT_EQ(t->transfer_addr.port(), 0);
    Bytes txcnt = iaxtest::full_frame(300, t->callno, 10, 0, 0, IAX_FRAME_IAX, IAX_CMD_TXCNT, ies);
    feed_from(txcnt, target);
    EXPECT_TRUE(iaxtest::same_addr(t->transfer_addr, target));
    EXPECT_EQ(session_count(), 2);
}

TEST_F(InboundNet, ReadErrors) {
    std::strcpy(iax_errstr, "earlier");
    net->fail_next_read(EAGAIN);
    EXPECT_EQ(iax_get_event(0), nullptr);
    EXPECT_STREQ(iax_errstr, "earlier");
    net->fail_next_read(ECONNREFUSED);
    DebugCapture log;
    EXPECT_EQ(iax_get_event(0), nullptr);
    EXPECT_EQ(std::string(iax_errstr),
              std::string("Read error on network socket: ") + std::strerror(ECONNREFUSED));
    EXPECT_TRUE(contains(log.text(), std::string("in iax_net_read: Error on read: ") +
                                         std::strerror(ECONNREFUSED) + "\n"));
}

TEST_F(InboundNet, EveryDatagramWithoutAnEventGivesANullEvent) {
    // A format known without a voice event: the buffer holds nothing yet.
    iaxtest::set_received_formats(s, 4, s->rx_video_format);
    Bytes m = mini(20, {1, 2});
    net->inject(peer, m.data(), m.size());
    net->inject(peer, "\x01", 1);
    for (int i = 0; i < 2; ++i) {
        iax_event *e = iax_get_event(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, IAX_EV_NULL);
        iax_event_free(e);
    }
}

TEST_F(InboundNet, SayingNothingHappenedAllocatesNothing) {
    net->inject(peer, "\x01", 1);
    net->inject(peer, "\x02", 1);
    iaxtest::AllocCounter count;
    iax_event *first = iax_get_event(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->kind, IAX_EV_NULL);
    // Whatever the application does to the record does not reach the next.
    first->kind = IAX_EV_HANGUP;
    first->datalen = 99;
    iax_event_free(first);
    iax_event *second = iax_get_event(0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->kind, IAX_EV_NULL);
    EXPECT_EQ(second->datalen, 0);
    EXPECT_EQ(second->session, nullptr);
    iax_event_free(second);
    iax_event_free(second); // freeing it again is harmless too
    EXPECT_EQ(count.allocations(), 0u);
    EXPECT_TRUE(live(s));
}

TEST_F(InboundNet, AnApplicationsOwnReaderStillAnswersPings) {
    // No iax_get_event: the PONG goes out from iax_net_process itself.
    iax_event *e = feed(frame(0, 0, IAX_FRAME_IAX, IAX_CMD_PING, {}, 4321));
    EXPECT_EQ(e, nullptr);
    ASSERT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_PONG), 1u);
    for (const auto &f : sent()) {
        if (f.is_iax(IAX_CMD_PONG)) {
            EXPECT_EQ(f.ts, 4321u);
        }
    }
    // A HANGUP handed in this way ends the session once it is handed out.
    iax_disable_jitterbuffer();
    iax_event *h = feed(frame(1, 0, IAX_FRAME_IAX, IAX_CMD_HANGUP));
    EXPECT_EQ(h, nullptr); // scheduled; comes out of the loop
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_HANGUP);
    EXPECT_FALSE(live(s));
    iaxtest::free_events(events);
}

TEST_F(InboundNet, AMiniFrameAllocatesNothingOnItsWayOut) {
    feed(frame(0, 0, IAX_FRAME_VOICE, 4, Bytes(160, 0), 20));
    Bytes payload(160, 0x11);
    uint16_t ts = 20;
    auto one_frame = [&] {
        ManualClock::advance_ms(20);
        ts = static_cast<uint16_t>(ts + 20);
        Bytes m = mini(ts, payload);
        feed(m);
        for (int i = 0; i < 100; ++i) {
            if (iax_event *e = iax_get_event(0)) {
                bool voice = e->kind == IAX_EV_VOICE && e->datalen == 160;
                iax_event_free(e);
                if (voice)
                    return true;
            }
            ManualClock::advance_ms(1);
        }
        return false;
    };
    // Warm up the jitter buffer's frame records and the reply vector.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(one_frame());
    Bytes m; // built outside the counted block
    size_t allocations = 0;
    {
        ManualClock::advance_ms(20);
        ts = static_cast<uint16_t>(ts + 20);
        m = mini(ts, payload);
        iaxtest::AllocCounter counter;
        feed(m);
        iax_event *e = nullptr;
        for (int i = 0; i < 100 && !e; ++i) {
            e = iax_get_event(0);
            if (e && !(e->kind == IAX_EV_VOICE && e->datalen == 160)) {
                iax_event_free(e);
                e = nullptr;
            }
            if (!e)
                ManualClock::advance_ms(1);
        }
        ASSERT_NE(e, nullptr);
        iax_event_free(e);
        allocations = counter.allocations();
    }
    // The event record comes back from the free list, the jitter buffer
    // reuses its frame record.
    EXPECT_EQ(allocations, 0u);
}

TEST_F(InboundNet, OutOfMemoryLosesTheFrameOnly) {
    // A format known without a voice event, whose record would be recycled.
    iaxtest::set_received_formats(s, 4, s->rx_video_format);
    const Bytes m = mini(10, {1, 2});
    const Bytes ring = frame(0, 0, IAX_FRAME_CONTROL, IAX_CONTROL_RINGING);
    {
        iaxtest::AllocFailer fail(1); // the event of the mini frame
        EXPECT_EQ(feed(m), nullptr);
        EXPECT_TRUE(fail.fired());
    }
    EXPECT_TRUE(drain().empty());
    {
        iaxtest::AllocFailer fail(1); // the event of the full frame
        EXPECT_EQ(feed(ring), nullptr);
        EXPECT_TRUE(fail.fired());
    }
    // Taken and acknowledged all the same, so the peer does not resend it.
    EXPECT_EQ(s->iseqno, 1);
    EXPECT_EQ(sent_count(IAX_FRAME_IAX, IAX_CMD_ACK), 1u);
    EXPECT_TRUE(drain().empty());
}

ssize_t sink_send(int, const void *, size_t len, int, const sockaddr *, socklen_t) {
    return static_cast<ssize_t>(len);
}
ssize_t nothing_to_read(int, void *, size_t, int, sockaddr *, socklen_t *) {
    errno = EAGAIN;
    return -1;
}

// A HANGUP that finds no memory for its place in the jitter buffer or the
// timer queue is lost like any other frame, but it must not end the session
// on its way out: the application, never told, would go on using a freed
// session.
TEST_F(InboundNet, AHangupLostForWantOfMemoryLeavesTheSessionToTheApplication) {
    iax_set_networking(sink_send, nothing_to_read); // a transport that allocates nothing
    for (bool jitter_buffer : {true, false}) {
        if (jitter_buffer)
            iax_enable_jitterbuffer();
        else
            iax_disable_jitterbuffer();
        for (size_t nth = 1;; ++nth) {
            ASSERT_LT(nth, 50u) << "more allocations than expected";
            s = iax_session_new();
            ASSERT_NE(s, nullptr);
            iaxtest::aim_at_peer(s, peer, kPeerCall);
            const Bytes hangup = frame(0, 0, IAX_FRAME_IAX, IAX_CMD_HANGUP);
            bool fired;
            {
                iaxtest::AllocFailer fail(nth);
                iax_event_free(feed(hangup));
                fired = fail.fired();
            }
            bool told = false;
            for (int i = 0; i < 5 && !told; ++i) {
                ManualClock::advance_ms(20);
                for (iax_event *e : drain()) {
                    told = told || (e->kind == IAX_EV_HANGUP && e->session == s);
                    iax_event_free(e);
                }
            }
            EXPECT_TRUE(told || iax::session_is_live(s))
                << "allocation " << nth << ", jitter buffer " << jitter_buffer;
            iax_destroy(s);
            if (!fired)
                break;
        }
    }
    s = nullptr;
}

TEST_F(InboundNet, EveryAllocationOfACallsFramesMayFail) {
    // Frames from a stranger: a NEW (making a session), its first voice, a
    // mini frame, a PING; then the loop runs timers and playout. Everything
    // is built before allocations start failing, and the transport
    // allocates nothing, so each failure lands in the library.
    const sockaddr_in from = net->addr(2);
    const std::vector<Bytes> frames = {
        iaxtest::full_frame(
            500, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
            iaxtest::Ies().u32(IAX_IE_CAPABILITY, 4).str(IAX_IE_CALLED_NUMBER, "1").bytes),
        iaxtest::full_frame(500, 2, 20, 1, 1, IAX_FRAME_VOICE, 4, Bytes(160)),
        {0x01, 0xF4, 0x00, 0x28, 1, 2, 3},
        iaxtest::full_frame(500, 2, 30, 2, 1, IAX_FRAME_IAX, IAX_CMD_PING),
    };
    for (size_t nth = 1; nth < 200; ++nth) {
        iax::library_reset();
        iax_set_networking(sink_send, nothing_to_read);
        ManualClock::install();
        bool fired = false;
        {
            iaxtest::AllocFailer fail(nth);
            for (const Bytes &b : frames)
                iax_event_free(feed_from(b, from));
            for (int i = 0; i < 40; ++i) {
                ManualClock::advance_ms(50);
                while (iax_event *e = iax_get_event(0))
                    iax_event_free(e);
            }
            fired = fail.fired();
        }
        if (!fired) {
            // Every allocation of the run has failed once: session, jitter
            // buffer, events, frame records, scheduler entries.
            EXPECT_GT(nth, 8u);
            return;
        }
    }
    ADD_FAILURE() << "the run makes more allocations than expected";
}

} // namespace
} // namespace inbound_test
