// A library in hook mode with one session toward fake endpoint 1 and the
// captured datagrams decoded; routing is off, so nothing comes back.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "engine/clock.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "support/frame_view.h"
#include "support/library_fixture.h"
#include "support/manual_clock.h"
#include "support/session_state.h"

namespace coretest {

using iaxtest::FrameView;
using iaxtest::ManualClock;

// A send hook that keeps nothing (for allocation counts and benchmarks).
inline ssize_t discard_send(int, const void *, size_t len, int, const struct sockaddr *,
                            socklen_t) {
    return static_cast<ssize_t>(len);
}

class CoreTest : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        net->set_routing(false);
        s = iax_session_new();
        ASSERT_NE(s, nullptr);
        iaxtest::aim_at_peer(s, net->addr(1), 4321);
    }

    static struct timeval now() { return iax::clock_now(); }
    size_t sent_count() const { return net->sent().size(); }
    FrameView sent(size_t i) const { return FrameView::parse(net->sent().at(i).bytes); }
    FrameView last_sent() const { return FrameView::parse(net->sent().back().bytes); }

    int voice(int samples = 160, int format = 0x4, int bytes = 33) {
        std::vector<uint8_t> payload(static_cast<size_t>(bytes), 0x55);
        return iax::send_reliable(s, {IAX_FRAME_VOICE, format, 0, {payload.data(), bytes}, samples},
                                  now());
    }
    int command(int cmd) { return iax::send_reliable(s, {IAX_FRAME_IAX, cmd}, now()); }
    // Starts the session clock at the current manual time, as its first
    // stamp would.
    void start_clock() { iax::calc_outgoing_timestamp(s, 1, nullptr, now()); }

    iax_session *s = nullptr;
};

} // namespace coretest
