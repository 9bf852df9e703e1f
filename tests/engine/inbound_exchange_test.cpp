// Two endpoints inside one library, talking over the fake network: a call
// set-up, then reliable frames both ways over a clean link and over one that
// drops, duplicates and reorders.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/send.h"
#include "engine/session.h"
#include "support/frame_view.h"
#include "support/library_fixture.h"
#include "support/manual_clock.h"

namespace inbound_test {
namespace {

using iaxtest::FakeNetwork;
using iaxtest::FrameView;
using iaxtest::ManualClock;

// What one side's application saw, in order.
struct Seen {
    std::vector<int> kinds;         // signalling events
    std::vector<std::string> texts; // TEXT payloads
};

class InboundExchange : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The caller plays endpoint 1; the library's own sessions endpoint 0.
        a = iax_session_new();
        ASSERT_NE(a, nullptr);
        iax_set_sendto(a, FakeNetwork::sender(1));
    }

    void send(iax_session *s, int type, int subclass, const iax_ie_data *ied = nullptr) {
        iax::send_reliable(s,
                           {type, subclass, 0, {ied ? ied->bytes : nullptr, ied ? ied->used : 0}},
                           ManualClock::now());
    }
    void send_text(iax_session *s, const std::string &t) {
        iax::send_reliable(s, {IAX_FRAME_TEXT, 0, 0, {t.c_str(), static_cast<int>(t.size() + 1)}},
                           ManualClock::now());
    }

    // Runs the clock and sorts what comes out by session.
    void run(int64_t ms, int64_t step = 5) {
        auto events = iaxtest::run_for(ms, step);
        for (iax_event *e : events) {
            if (e->kind == IAX_EV_PONG) // keep-alive traffic
                continue;
            if (!b && e->kind == IAX_EV_NEW)
                b = e->session;
            Seen &who = seen[e->session];
            if (e->kind == IAX_EV_TEXT)
                who.texts.emplace_back(reinterpret_cast<const char *>(e->data));
            else
                who.kinds.push_back(e->kind);
        }
        iaxtest::free_events(events);
    }

    void set_up_call() {
        // Endpoint 0 is 127.0.0.1:4569.
        ASSERT_GE(iax_call(a, "200", "Caller", "127.0.0.1/100", nullptr, 0, 0x4, 0x6), 0)
            << iax_errstr;
        run(300);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(b, a);
        ASSERT_GE(iax_accept(b, 0x4), 0);
        send(b, IAX_FRAME_CONTROL, IAX_CONTROL_RINGING);
        send(b, IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER);
    }

    void exchange_texts(int n) {
        for (int i = 0; i < n; ++i) {
            send_text(a, "a" + std::to_string(i));
            send_text(b, "b" + std::to_string(i));
            run(20);
        }
    }

    static std::vector<std::string> numbered(const char *prefix, int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i)
            v.push_back(prefix + std::to_string(i));
        return v;
    }

    size_t count_sent(int endpoint, int cmd) const {
        size_t n = 0;
        for (const auto &d : net->sent())
            n += d.from_endpoint == endpoint && FrameView::parse(d.bytes).is_iax(cmd);
        return n;
    }
    size_t count_retransmitted() const {
        size_t n = 0;
        for (const auto &d : net->sent())
            n += FrameView::parse(d.bytes).retransmitted;
        return n;
    }

    iax_session *a = nullptr;
    iax_session *b = nullptr;
    std::map<iax_session *, Seen> seen;
};

TEST_F(InboundExchange, CallSetUpOverACleanLink) {
    set_up_call();
    run(500);
    EXPECT_EQ(seen[b].kinds, (std::vector<int>{IAX_EV_NEW}));
    EXPECT_EQ(seen[a].kinds, (std::vector<int>{IAX_EV_ACCEPT, IAX_EV_RINGING, IAX_EV_ANSWER}));
    EXPECT_EQ(b->peercallno, a->callno);
    EXPECT_EQ(a->peercallno, b->callno);
    exchange_texts(10);
    run(1000);
    EXPECT_EQ(seen[b].texts, numbered("a", 10));
    EXPECT_EQ(seen[a].texts, numbered("b", 10));
    // Nothing was lost, so nothing went twice.
    EXPECT_EQ(count_retransmitted(), 0u);
    EXPECT_EQ(count_sent(0, IAX_CMD_VNAK) + count_sent(1, IAX_CMD_VNAK), 0u);
    // Every frame of both sides is acknowledged: nothing left to time out.
    run(40000, 50);
    EXPECT_EQ(std::count(seen[a].kinds.begin(), seen[a].kinds.end(), IAX_EV_TIMEOUT), 0);
    EXPECT_EQ(a->unacked_seqno, a->oseqno);
    EXPECT_EQ(b->unacked_seqno, b->oseqno);
}

TEST_F(InboundExchange, LossDuplicationAndReorderingDeliverEverythingOnceInOrder) {
    iaxtest::LinkProfile bad;
    bad.loss = 0.15;
    bad.duplicate = 0.15;
    bad.reorder = 0.25;
    bad.reorder_ms = 30;
    bad.delay_ms = 5;
    net->set_link(0, 1, bad);
    net->set_link(1, 0, bad);
    net->seed(2024);
    iax_enable_debug();
    testing::internal::CaptureStderr();
    set_up_call();
    run(2000);
    exchange_texts(40);
    run(60000, 10);
    std::string log = testing::internal::GetCapturedStderr();
    iax_disable_debug();

    EXPECT_EQ(seen[b].kinds, (std::vector<int>{IAX_EV_NEW}));
    EXPECT_EQ(seen[a].kinds, (std::vector<int>{IAX_EV_ACCEPT, IAX_EV_RINGING, IAX_EV_ANSWER}));
    EXPECT_EQ(seen[b].texts, numbered("a", 40));
    EXPECT_EQ(seen[a].texts, numbered("b", 40));
    // The link did its worst, and the rules answered it.
    EXPECT_GT(count_retransmitted(), 0u);
    EXPECT_GT(count_sent(0, IAX_CMD_VNAK) + count_sent(1, IAX_CMD_VNAK), 0u);
    EXPECT_NE(log.find("Packet arrived out of order"), std::string::npos);
    EXPECT_NE(log.find("Acking anyway\n"), std::string::npos);
    EXPECT_NE(log.find("Cancelling transmission of packet"), std::string::npos);
    // Both sides still agree on where they are.
    EXPECT_EQ(a->iseqno, b->oseqno);
    EXPECT_EQ(b->iseqno, a->oseqno);
}

TEST_F(InboundExchange, HangupEndsBothSides) {
    set_up_call();
    run(500);
    iax::send_final(a, {IAX_FRAME_IAX, IAX_CMD_HANGUP}, ManualClock::now());
    iax_session *callee = b;
    run(500);
    EXPECT_EQ(seen[callee].kinds.back(), IAX_EV_HANGUP);
    EXPECT_FALSE(iax::session_is_live(callee));
    // The caller's final frame is acknowledged; it ends the caller when due.
    run(5000, 50);
    EXPECT_FALSE(iax::session_is_live(a));
}

} // namespace
} // namespace inbound_test
