// Start-up, sessions and one reliable frame on the fake network.
#include <gtest/gtest.h>

#include "engine/clock.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"
#include "support/frame_view.h"
#include "support/library_fixture.h"

namespace {

using iaxtest::FrameView;

// Starts the library with its network calls hooked to a fake net, opens one session and checks the
// first command frame it sends.
class CoreSmoke : public iaxtest::LibraryTest {};

TEST_F(CoreSmoke, HookModeStartAndFirstCommandTimestamp) {
    EXPECT_EQ(iax_init(1234), 1234);
    EXPECT_EQ(iax_get_fd(), -1);
    // Read before iax_session_new, because the new session takes this number as its own.
    int first = iax::state().next_callno;
    iax_session *s = iax_session_new();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->callno, first);
    s->peeraddr = net->addr(1);
    int res = iax::send_reliable(s, IAX_FRAME_IAX, IAX_CMD_NEW, 0, nullptr, 0, iax::clock_now());
    EXPECT_EQ(res, 12);
    ASSERT_EQ(net->sent().size(), 1u);
    FrameView v = FrameView::parse(net->sent()[0].bytes);
    EXPECT_EQ(v.kind, FrameView::Full);
    // The very first command is stamped 3, not 0.
    EXPECT_EQ(v.ts, 3u);
    EXPECT_EQ(v.scallno, first);
    EXPECT_TRUE(v.is_iax(IAX_CMD_NEW));
}

} // namespace
