#include "support/peer_exchange.h"

#include <gtest/gtest.h>

#include "engine/sched.h"
#include "engine/session.h"
#include "support/fake_network.h"
#include "support/manual_clock.h"
#include "support/scripted_peer.h"

namespace iaxtest {
namespace {

// Frames waiting in the session's jitter buffer.
int64_t buffered(iax_session *s) {
    jb_info info{};
    return s->jb && jb_getinfo(s->jb, &info) == 0 ? info.count_queued : 0;
}

// Runs the loop, stepping the clock to each due time, until nothing is
// queued: no timer and nothing in the session's jitter buffer. (A buffer
// that has played voice goes on asking to conceal gaps; that is not
// waited for.)
void settle(iax_session *s) {
    for (int round = 0; round < 1000; ++round) {
        auto events = drain_events();
        free_events(events);
        if (iax::sched_size() == 0 && buffered(s) == 0)
            return;
        const int ms = iax_time_to_next_event();
        ManualClock::advance_ms(ms > 0 ? ms : 1);
    }
    ADD_FAILURE() << "the session never settled";
}

// A full frame from the session's peer, handed in as the application's
// reader would, with whatever it gives at once released.
void from_peer(iax_session *s, uint32_t ts, int oseqno, int type, int subclass,
               const std::vector<uint8_t> &payload = {}) {
    std::vector<uint8_t> b =
        full_frame(s->peercallno, s->callno, ts, oseqno, s->oseqno, type, subclass, payload);
    const sockaddr_in from = iax::engine_addr_sockaddr_in(s->peeraddr);
    iax_event_free(iax_net_process(b.data(), static_cast<int>(b.size()), &from));
}

} // namespace

void take_from_peer(iax_session *s, int type, int subclass_byte, uint32_t ts,
                    const std::vector<uint8_t> &payload) {
    const uint8_t want = static_cast<uint8_t>(s->iseqno + 1);
    from_peer(s, ts, s->iseqno, type, subclass_byte, payload);
    settle(s);
    FakeNetwork::get().clear_sent();
    EXPECT_EQ(s->iseqno, want) << "the peer's frame was not taken";
}

void take_in_order_from_peer(iax_session *s, int n) {
    const uint8_t want = static_cast<uint8_t>(s->iseqno + n);
    for (int i = 0; i < n; ++i)
        from_peer(s, static_cast<uint32_t>(i + 1), s->iseqno, IAX_FRAME_TEXT, 0, {'x', 0});
    settle(s);
    FakeNetwork::get().clear_sent();
    EXPECT_EQ(s->iseqno, want) << "the peer's frames were not all taken";
}

void send_acknowledged_to_peer(iax_session *s, int n) {
    const uint8_t want = static_cast<uint8_t>(s->oseqno + n);
    for (int i = 0; i < n; ++i) {
        const size_t before = FakeNetwork::get().sent().size();
        iax_send_text(s, "x");
        if (FakeNetwork::get().sent().size() == before)
            continue;
        const FrameView sent = FrameView::parse(FakeNetwork::get().sent().back().bytes);
        from_peer(s, sent.ts, s->iseqno, IAX_FRAME_IAX, IAX_CMD_ACK);
    }
    settle(s);
    FakeNetwork::get().clear_sent();
    EXPECT_EQ(s->oseqno, want) << "not every frame went out";
    EXPECT_EQ(s->unacked_seqno, want) << "not every frame was acknowledged";
}

} // namespace iaxtest
