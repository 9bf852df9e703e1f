// Calls that trunk both ways between two endpoints played by one library
// over the fake network: the callers on endpoint 1 trunk toward endpoint 0,
// and the answering side trunks back, with and without per-entry
// timestamps. Every frame of every call arrives, once, in order, on the
// call's own clock, and the datagrams per tick drop from one a call to one.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/frame_view.h"
#include "support/library_fixture.h"

using namespace iaxtest;

namespace {

class TrunkCall : public LibraryTest, public ::testing::WithParamInterface<int> {
  protected:
    static constexpr int kCalls = 8;
    static constexpr int kFrames = 150;

    void TearDown() override {
        free_events(pending);
        LibraryTest::TearDown();
    }

    // Runs the loop for `ms` in steps of 5 ms; keeps what it gives.
    void pump(int64_t ms) {
        auto got = run_for(ms, 5);
        pending.insert(pending.end(), got.begin(), got.end());
    }
    void settle_calls() {
        for (int i = 0; i < kCalls; ++i) {
            iax_session *c = iax_session_new();
            ASSERT_NE(c, nullptr);
            iax_set_sendto(c, FakeNetwork::sender(1));
            ASSERT_GT(iax_call(c, "100", "Desk", "127.0.0.1:4569/200", nullptr, 0, IAX_FORMAT_ULAW,
                               IAX_FORMAT_ULAW),
                      0);
            callers.push_back(c);
        }
        pump(100);
        for (iax_event *e : pending)
            if (e->kind == IAX_EV_NEW) {
                callees.push_back(e->session);
                EXPECT_GT(iax_accept(e->session, IAX_FORMAT_ULAW), 0);
                EXPECT_GT(iax_answer(e->session), 0);
            }
        ASSERT_EQ(callees.size(), static_cast<size_t>(kCalls));
        pump(200);
        free_events(pending);
    }

    std::vector<iax_session *> callers, callees;
    std::vector<iax_event *> pending;
};

TEST_P(TrunkCall, EveryFrameArrivesOnceInOrderInOneDatagramATick) {
    settle_calls();
    const sockaddr_in to_callee_side = net->addr(0);
    const sockaddr_in to_caller_side = net->addr(1);
    ASSERT_EQ(iax_trunk_enable(reinterpret_cast<const sockaddr *>(&to_callee_side),
                               sizeof to_callee_side, GetParam()),
              0);
    ASSERT_EQ(iax_trunk_enable(reinterpret_cast<const sockaddr *>(&to_caller_side),
                               sizeof to_caller_side, GetParam()),
              0);
    net->clear_sent();
    // Each frame names its call and its number.
    std::map<iax_session *, std::vector<int>> heard;
    std::map<iax_session *, uint32_t> last_ts;
    bool ts_in_order = true;
    std::vector<iax_session *> everyone = callers;
    everyone.insert(everyone.end(), callees.begin(), callees.end());
    for (int n = 0; n < kFrames + 20; ++n) {
        if (n < kFrames) {
            for (size_t i = 0; i < everyone.size(); ++i) {
                uint8_t b[160];
                std::fill(b, b + sizeof b, static_cast<uint8_t>(i));
                b[1] = static_cast<uint8_t>(n);
                ASSERT_GE(iax_send_voice(everyone[i], IAX_FORMAT_ULAW, b, sizeof b, 160), 0);
            }
        }
        pump(20);
        for (iax_event *e : pending) {
            if (e->kind != IAX_EV_VOICE || e->datalen != 160)
                continue;
            // The frame of the session at the other end of this call.
            heard[e->session].push_back(e->data[1]);
            if (last_ts.count(e->session) && e->ts <= last_ts[e->session])
                ts_in_order = false;
            last_ts[e->session] = e->ts;
        }
        free_events(pending);
    }
    EXPECT_TRUE(ts_in_order);
    for (iax_session *x : everyone) {
        const std::vector<int> &got = heard[x];
        ASSERT_EQ(got.size(), static_cast<size_t>(kFrames)) << "session " << x;
        for (int n = 0; n < kFrames; ++n)
            EXPECT_EQ(got[n], n % 256);
    }
    // One trunk datagram a tick each way (the first frame of each call is a
    // voice full frame), and no mini frame.
    size_t trunk = 0, mini = 0;
    for (const Datagram &d : net->sent()) {
        const FrameView f = FrameView::parse(d.bytes);
        trunk += f.kind == FrameView::Trunk;
        mini += f.kind == FrameView::Mini;
    }
    EXPECT_EQ(mini, 0u);
    EXPECT_LE(trunk, 2u * (kFrames + 1));
    EXPECT_GE(trunk, 2u * (kFrames - 1));
    iax_trunk_stats st{};
    ASSERT_EQ(iax_get_trunk_stats(nullptr, 0, &st, sizeof st), 0);
    EXPECT_EQ(st.entries_received, st.entries_sent);
    EXPECT_EQ(st.entries_unknown_call + st.entries_no_format + st.datagrams_truncated, 0u);
}

INSTANTIATE_TEST_SUITE_P(Flags, TrunkCall, ::testing::Values(IAX_TRUNK_TIMESTAMPS, 0),
                         [](const auto &info) {
                             return info.param ? std::string("Timestamped")
                                               : std::string("Untimed");
                         });

} // namespace
