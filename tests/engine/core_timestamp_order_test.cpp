// Outgoing full-frame timestamps: never below one already sent, except the
// echoes ACK, PONG and LAGRP carry.
#include <vector>

#include "core_fixture.h"

namespace coretest {
namespace {

class TimestampOrderTest : public CoreTest {};

bool is_echo(const FrameView &v) {
    return v.is_iax(IAX_CMD_ACK) || v.is_iax(IAX_CMD_PONG) || v.is_iax(IAX_CMD_LAGRP);
}

// An ACK's echoed stamp used to become the session's last sent stamp: the
// answerer sent ACCEPT at 51 ms and RINGING, ANSWER at 6 and 9 ms, and a
// text sent in the session clock's first millisecond came out stamped 0 and
// was refused ("timestamp is 0?") although it was the application's.
TEST_F(TimestampOrderTest, EchoesNeverBecomeTheBaseOfLaterStamps) {
    start_clock();
    struct Step {
        int advance_ms;
        int type, subclass;
        uint32_t echo; // non-zero: an echo of this stamp
    } steps[] = {
        {0, IAX_FRAME_IAX, IAX_CMD_ACK, 3000},
        {0, IAX_FRAME_TEXT, 0, 0},
        {1, IAX_FRAME_IAX, IAX_CMD_ACCEPT, 0},
        {0, IAX_FRAME_CONTROL, IAX_CONTROL_RINGING, 0},
        {2, IAX_FRAME_IAX, IAX_CMD_PONG, 48},
        {0, IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER, 0},
        {0, IAX_FRAME_IAX, IAX_CMD_LAGRP, 100000},
        {1, IAX_FRAME_DTMF, '5', 0},
        {300, IAX_FRAME_TEXT, 0, 0},
        {0, IAX_FRAME_IAX, IAX_CMD_ACK, 1},
        {0, IAX_FRAME_IAX, IAX_CMD_LAGRQ, 0},
        {5, IAX_FRAME_CONTROL, IAX_CONTROL_BUSY, 0},
    };
    for (const Step &st : steps) {
        ManualClock::advance_ms(st.advance_ms);
        int r = st.echo
                    ? iax::send_immediate(s, st.type, st.subclass, st.echo, nullptr, 0, -1, now())
                    : iax::send_reliable(s, st.type, st.subclass, 0, "x", 1, now());
        EXPECT_GT(r, 0) << st.type << "/" << st.subclass << ": " << iax_errstr;
    }
    uint32_t last = 0;
    size_t i = 0;
    for (const auto &d : net->sent()) {
        FrameView v = FrameView::parse(d.bytes);
        ASSERT_EQ(v.kind, FrameView::Full);
        if (is_echo(v)) {
            EXPECT_EQ(v.ts, steps[i].echo);
        } else {
            EXPECT_GE(v.ts, last) << "frame " << i;
            EXPECT_GT(v.ts, 0u);
            last = v.ts;
        }
        ++i;
    }
    EXPECT_EQ(i, std::size(steps));
}

} // namespace
} // namespace coretest
