// A library with one session talking to a scripted peer at endpoint 1:
// frames are handed in with iax_net_process (or queued for iax_get_event),
// and what the library sends back is read from the fake network.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/session.h"
#include "engine/state.h"
#include "support/frame_view.h"
#include "support/library_fixture.h"
#include "support/payload_ies.h"
#include "support/session_state.h"

namespace inbound_test {

using iaxtest::Bytes;
using iaxtest::FrameView;

class InboundTest : public iaxtest::LibraryTest {
  protected:
    static constexpr int kPeerCall = 100;

    void SetUp() override {
        LibraryTest::SetUp();
        // Replies are inspected, not delivered back into the library.
        net->set_routing(false);
        peer = net->addr(1);
        s = iax_session_new();
        ASSERT_NE(s, nullptr);
        iaxtest::aim_at_peer(s, peer, kPeerCall);
    }

    // Places a call to the peer offering `capability` (its lowest format
    // preferred), as the application does, so that the peer's ACCEPT is
    // checked against it; the NEW is cleared from the capture.
    void place_call(uint32_t capability) {
        const std::string dial = std::string(inet_ntoa(peer.sin_addr)) + "/200";
        const int format = static_cast<int>(capability & (~capability + 1));
        ASSERT_GE(iax_call(s, "100", "Desk", dial.c_str(), nullptr, 0, format,
                           static_cast<int>(capability)),
                  0)
            << iax_errstr;
        net->clear_sent();
    }

    // A full frame from the peer to the session.
    Bytes frame(int oseqno, int iseqno, int type, int subclass_byte, const Bytes &payload = {},
                uint32_t ts = 1000) const {
        return iaxtest::full_frame(kPeerCall, s->callno, ts, oseqno, iseqno, type, subclass_byte,
                                   payload);
    }
    Bytes mini(uint16_t ts, const Bytes &payload = {}) const {
        Bytes b = {uint8_t(kPeerCall >> 8), uint8_t(kPeerCall), uint8_t(ts >> 8), uint8_t(ts)};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
    Bytes video_mini(uint16_t ts_word, const Bytes &payload = {}) const {
        Bytes b = {0,
                   0,
                   uint8_t(0x80 | (kPeerCall >> 8)),
                   uint8_t(kPeerCall),
                   uint8_t(ts_word >> 8),
                   uint8_t(ts_word)};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }

    // Hands a datagram to the library as the application's own reader would.
    iax_event *feed(const Bytes &b) { return feed_from(b, peer); }
    iax_event *feed_from(const Bytes &b, const sockaddr_in &from) {
        return iax_net_process(b.data(), static_cast<int>(b.size()), &from);
    }

    // Hands a datagram in and releases whatever event it gives at once.
    void push(const Bytes &b) { iax_event_free(feed(b)); }
    void push_from(const Bytes &b, const sockaddr_in &from) { iax_event_free(feed_from(b, from)); }
    // Runs the loop until idle and releases every event.
    void drain_and_free() {
        auto events = drain();
        iaxtest::free_events(events);
    }

    // The frames the library sent, decoded.
    std::vector<FrameView> sent() const {
        std::vector<FrameView> out;
        for (const auto &d : net->sent())
            out.push_back(FrameView::parse(d.bytes));
        return out;
    }
    // The last frame sent; fails the test when none was.
    FrameView last_sent() const {
        auto all = sent();
        EXPECT_FALSE(all.empty());
        return all.empty() ? FrameView{} : all.back();
    }
    size_t sent_count(int type, int subclass) const {
        size_t n = 0;
        for (const auto &f : sent())
            n += f.kind == FrameView::Full && f.type == type && f.subclass_byte == subclass;
        return n;
    }

    bool live(iax_session *x) const { return iax::session_is_live(x); }

    // Runs the loop until idle; events are returned for the test to free.
    std::vector<iax_event *> drain() { return iaxtest::drain_events(); }

    sockaddr_in peer{};
    iax_session *s = nullptr;
};

// Captures the debug log (standard error) over a block.
class DebugCapture {
  public:
    DebugCapture() {
        iax_enable_debug();
        ::testing::internal::CaptureStderr();
    }
    std::string text() {
        if (!done_) {
            out_ = ::testing::internal::GetCapturedStderr();
            done_ = true;
            iax_disable_debug();
        }
        return out_;
    }
    ~DebugCapture() { text(); }

  private:
    bool done_ = false;
    std::string out_;
};

inline bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

} // namespace inbound_test
