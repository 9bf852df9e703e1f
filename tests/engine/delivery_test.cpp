// Delivery scheduling: the choice of road, and the order and stamps of
// what goes into the jitter buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/delivery.h"
#include "engine/event.h"
#include "engine/sched.h"
#include "engine/state.h"
#include "inbound_fixture.h"
#include "support/alloc_counter.h"
#include "support/peer_exchange.h"

namespace inbound_test {
namespace {

// Delivery scheduling, observed through the session's jitter buffer and the
// scheduler queue.
class InboundSchedule : public InboundTest {
  protected:
    iax::event_ptr make(int kind, int subclass = 0, int len = 0) {
        Bytes payload(static_cast<size_t>(len), 0);
        return iax::event_new_media(kind, s, subclass, payload.data(), len, 0, "test");
    }
    // Takes the first frame out of the session's jitter buffer, and the
    // event it holds.
    jb_frame take(iax::event_ptr *event) {
        jb_frame f{};
        EXPECT_EQ(jb_getall(s->jb, &f), JB_RESULT_OK);
        *event = iax::media_unhold(f.data, s);
        return f;
    }
};

TEST_F(InboundSchedule, JitterBufferOffQueuesAtOnceAndLeavesTimestampsAlone) {
    iax_disable_jitterbuffer();
    iaxtest::take_from_peer(s, IAX_FRAME_VOICE, 8, 5);
    iax::schedule_delivery(make(IAX_EV_NEW), 90000, iaxtest::ManualClock::now());
    EXPECT_EQ(s->last_rx_ts, 5u);
    EXPECT_EQ(s->rx_origin.tv_sec, 0);
    EXPECT_EQ(iax_time_to_next_event(), 0);
    iax_event *e = iax_get_event(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_NEW);
    iax_event_free(e);
}

TEST_F(InboundSchedule, TypesAndDurationsGoIntoTheJitterBuffer) {
    const auto now = iaxtest::ManualClock::now();
    iax::schedule_delivery(make(IAX_EV_VOICE, 0x4, 160), 100, now);
    EXPECT_EQ(s->rx_origin.tv_sec, now.tv_sec); // the first event sets the receive clock
    iax::schedule_delivery(make(IAX_EV_CNG, 3), 120, now);
    iax::schedule_delivery(make(IAX_EV_VIDEO, 1 << 16), 160, now);
    struct Expect {
        int type;
        int64_t length;
        int kind;
    } expect[] = {{JB_FRAME_VOICE, 20, IAX_EV_VOICE},
                  {JB_FRAME_SILENCE, 0, IAX_EV_CNG},
                  {JB_FRAME_VIDEO, 0, IAX_EV_VIDEO}};
    for (const auto &x : expect) {
        iax::event_ptr e;
        jb_frame f = take(&e);
        EXPECT_EQ(f.type, x.type);
        EXPECT_EQ(f.length_ms, x.length);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, x.kind);
    }
    EXPECT_EQ(s->last_rx_ts, 160u);
}

TEST_F(InboundSchedule, FullTimestampsAreUnwrappedButTheEventKeepsItsOwn) {
    iaxtest::set_last_received_stamp(s, 65536);
    iax::event_ptr made = make(IAX_EV_CNG);
    iax_event *e = made.get();
    e->ts = 125536;
    DebugCapture log;
    iax::schedule_delivery(std::move(made), 125536, iaxtest::ManualClock::now());
    EXPECT_TRUE(contains(log.text(), "schedule_delivery: pushed back timestamp\n"));
    iax::event_ptr held;
    jb_frame f = take(&held);
    EXPECT_EQ(f.ts, 60000);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->ts, 125536u);
    EXPECT_EQ(s->last_rx_ts, 65536u);
}

// A media frame waits in the buffer without its record and comes out as the
// event that went in, whatever its size (the kept block sizes and past
// them), and whole when there is no memory for the compact copy.
TEST_F(InboundSchedule, HeldMediaComesBackAsTheEventThatWentIn) {
    struct Case {
        int kind, subclass, len;
        bool memory_short;
    } cases[] = {{IAX_EV_VOICE, 0x4, 160, false},    {IAX_EV_VOICE, 0x4, 160, true},
                 {IAX_EV_CNG, 3, 0, false},          {IAX_EV_VOICE, 0x40, 161, false},
                 {IAX_EV_VOICE, 0x40, 320, true},    {IAX_EV_VIDEO, 1 << 16, 321, false},
                 {IAX_EV_VIDEO, 1 << 17, 1400, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.kind << " len " << c.len << " short " << c.memory_short);
        Bytes payload(static_cast<size_t>(c.len));
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 7 + 1);
        iax::event_ptr in =
            iax::event_new_media(c.kind, s, c.subclass, payload.data(), c.len, 0x12345678u, "test");
        ASSERT_NE(in, nullptr);
        const iax_event *whole = in.get();
        void *held;
        {
            iax::block_caches_clear();
            iaxtest::AllocFailer fail(c.memory_short ? 1 : 1000);
            held = iax::media_hold(std::move(in));
            EXPECT_EQ(fail.fired(), c.memory_short);
        }
        EXPECT_EQ(held == whole, c.memory_short);
        iax::event_ptr out = iax::media_unhold(held, s);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->kind, c.kind);
        EXPECT_EQ(out->subclass, c.subclass);
        EXPECT_EQ(out->ts, 0x12345678u);
        EXPECT_EQ(out->session, s);
        EXPECT_TRUE(iax::event_session_live(out.get()));
        ASSERT_EQ(out->datalen, c.len);
        EXPECT_EQ(Bytes(out->data, out->data + c.len), payload);
        static const unsigned char no_elements[sizeof(iax_ies)] = {};
        EXPECT_EQ(std::memcmp(&out->ies, no_elements, sizeof no_elements), 0);
    }
}

// Signalling never enters the jitter buffer, and its stamps play no part:
// with no media queued it is due at once, in the order it was accepted
// (the later RINGING is stamped earlier, the TEXT far ahead).
TEST_F(InboundSchedule, SignallingIsDueAtOnceInTheOrderItWasAcceptedIn) {
    const auto now = iaxtest::ManualClock::now();
    iax::schedule_delivery(make(IAX_EV_ANSWER), 800, now);
    iax::schedule_delivery(make(IAX_EV_RINGING), 798, now);
    iax::schedule_delivery(make(IAX_EV_TEXT), 2000000000u, now);
    jb_frame f{};
    EXPECT_EQ(jb_getall(s->jb, &f), JB_RESULT_NOFRAME);
    EXPECT_EQ(s->rx_origin.tv_sec, 0) << "only media starts the receive clock";
    for (int kind : {IAX_EV_ANSWER, IAX_EV_RINGING, IAX_EV_TEXT}) {
        iax_event *e = iax_get_event(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, kind);
        iax_event_free(e);
    }
}

TEST_F(InboundSchedule, VideoBypassGoesToTheScheduler) {
    iax_video_bypass_jitter(s, 1);
    iax::schedule_delivery(make(IAX_EV_VIDEO, 1 << 16), 10, iaxtest::ManualClock::now());
    jb_frame f{};
    EXPECT_EQ(jb_getall(s->jb, &f), JB_RESULT_NOFRAME);
    iax_event *e = iax_get_event(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_VIDEO);
    iax_event_free(e);
}

} // namespace
} // namespace inbound_test
