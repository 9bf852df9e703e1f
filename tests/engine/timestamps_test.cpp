// Timestamps: outgoing full-frame stamps are never below one already sent,
// except the echoes ACK, PONG and LAGRP carry; received stamps are unwrapped
// at the 50 s threshold both ways.
#include <vector>

#include "core_fixture.h"
#include "engine/timestamps.h"
#include "inbound_fixture.h"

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
        int r = st.echo ? iax::send_immediate(s, {st.type, st.subclass, st.echo}, -1, now())
                        : iax::send_reliable(s, {st.type, st.subclass, 0, {"x", 1}}, now());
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

namespace inbound_test {
namespace {

using iax::unwrap_timestamp;

struct UnwrapCase {
    uint32_t ts;
    uint32_t last;
    uint32_t expect;
    const char *line; // debug line, or null
};

TEST(InboundUnwrap, FiftySecondThresholdBothWays) {
    const UnwrapCase cases[] = {
        {0x00010010, 0x0001FFF0, 0x00020010, "pushed forward"},
        {0x0002FFF0, 0x00020005, 0x0001FFF0, "pushed back"},
        {0x00020100, 0x00020005, 0x00020100, nullptr},
        {0x0000FFF0, 5, 0xFFFFFFF0, "pushed back"},
        {0x00030000, 0x00020005, 0x00030000, nullptr},                 // other period: unchanged
        {0x00020000 + 50005, 0x00020005, 0x00020000 + 50005, nullptr}, // exactly 50000 ahead
        {0x0002C355 + 1, 0x00020005, 0x0001C356, "pushed back"},       // 50001 ahead
    };
    for (const auto &c : cases) {
        DebugCapture log;
        EXPECT_EQ(unwrap_timestamp(c.ts, c.last), c.expect) << std::hex << c.ts << " " << c.last;
        auto t = log.text();
        if (c.line) {
            EXPECT_TRUE(contains(t, std::string("in unwrap_timestamp: schedule_delivery: ") +
                                        c.line + " timestamp\n"))
                << t;
        } else {
            EXPECT_EQ(t, "");
        }
    }
}

} // namespace
} // namespace inbound_test
