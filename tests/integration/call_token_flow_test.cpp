// A call between two endpoints played by one library over the fake network,
// with the answering side demanding call tokens: the caller's library does
// the exchange by itself and the call comes up as any other.
#include <algorithm>
#include <vector>

#include "engine/session.h"
#include "support/frame_view.h"
#include "support/library_fixture.h"
#include "support/payload_ies.h"

using namespace iaxtest;

namespace {

class CallTokenFlow : public LibraryTest {};

TEST_F(CallTokenFlow, TheCallerShowsTheTokenAndTheCallComesUp) {
    for (int policy : {IAX_CALLTOKEN_OFFERED, IAX_CALLTOKEN_REQUIRED}) {
        SCOPED_TRACE(policy);
        SetUp();
        iax_set_calltoken_policy(policy);
        iax_session *caller = iax_session_new();
        ASSERT_NE(caller, nullptr);
        iax_set_sendto(caller, FakeNetwork::sender(1));
        ASSERT_GT(iax_call(caller, "100", "Desk", "127.0.0.1:4569/200", "en", 0, 4, 4), 0);
        auto events = run_for(200, 5);
        auto is_new = [](iax_event *e) { return e->kind == IAX_EV_NEW; };
        ASSERT_EQ(std::count_if(events.begin(), events.end(), is_new), 1) << "one call opened";
        iax_session *callee = (*std::find_if(events.begin(), events.end(), is_new))->session;
        free_events(events);
        EXPECT_EQ(iax::session_count(), 2);

        // On the wire: NEW announcing support, CALLTOKEN, NEW with the token.
        std::vector<int> commands;
        for (const Datagram &d : net->sent()) {
            FrameView v = FrameView::parse(d.bytes);
            if (v.kind == FrameView::Full && v.type == IAX_FRAME_IAX && !v.is_iax(IAX_CMD_ACK))
                commands.push_back(v.subclass_byte);
            if (v.is_iax(IAX_CMD_NEW) && commands.size() == 3) {
                EXPECT_GT(size_of_ie(v.payload, IAX_IE_CALLTOKEN), 0);
            }
        }
        ASSERT_GE(commands.size(), 3u);
        EXPECT_EQ(std::vector<int>(commands.begin(), commands.begin() + 3),
                  (std::vector<int>{IAX_CMD_NEW, IAX_CMD_CALLTOKEN, IAX_CMD_NEW}));

        ASSERT_GT(iax_accept(callee, 4), 0);
        events = run_for(1000, 5); // through the caller's jitter buffer
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](iax_event *e) {
            return e->kind == IAX_EV_ACCEPT && e->session == caller;
        }));
        free_events(events);
        TearDown();
    }
}

} // namespace
