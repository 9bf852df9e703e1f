// A call placed toward a scripted peer: the library's frames to it are only
// captured (its address is no fake endpoint), and the test answers with
// frames it builds itself, numbered as a well-behaved peer would.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/session.h"
#include "support/frame_view.h"
#include "support/library_fixture.h"
#include "support/payload_ies.h"

namespace iaxtest {

class ScriptedPeerTest : public LibraryTest {
  protected:
    static constexpr int kPeerCallno = 77;
    const char *kPeerHost = "127.0.0.9";

    sockaddr_in peer_addr() const { return make_addr(kPeerHost, 4569); }

    // Places a call on a new session; `dial` defaults to the scripted peer.
    iax_session *dial(const std::string &dial = "127.0.0.9/200", int format = 4,
                      int capability = 4) {
        session = iax_session_new();
        EXPECT_NE(session, nullptr);
        int r = iax_call(session, "100", "Desk", dial.c_str(), nullptr, 0, format, capability);
        EXPECT_GE(r, 0) << iax_errstr;
        return session;
    }

    // Sends one full frame from the peer and runs the library until idle.
    // Returns the events handed out.
    std::vector<iax_event *> peer_sends(int type, int subclass_byte, const Bytes &payload = {},
                                        uint32_t ts = 0) {
        Bytes b = full_frame(kPeerCallno, session->callno, ts ? ts : next_peer_ts(), peer_oseqno++,
                             session->oseqno, type, subclass_byte, payload);
        net->inject(peer_addr(), b.data(), b.size());
        return drain_events();
    }

    // Full frames sent to the peer, in order; ACKs left out unless asked.
    std::vector<FrameView> frames_to_peer(bool with_acks = false) const {
        std::vector<FrameView> out;
        for (const Datagram &d : net->sent()) {
            FrameView v = FrameView::parse(d.bytes);
            if (v.kind != FrameView::Full || d.to.sin_addr.s_addr != peer_addr().sin_addr.s_addr)
                continue;
            if (!with_acks && v.is_iax(IAX_CMD_ACK))
                continue;
            out.push_back(v);
        }
        return out;
    }
    // The last non-ACK full frame sent to the peer.
    FrameView last_to_peer() const {
        auto f = frames_to_peer();
        EXPECT_FALSE(f.empty());
        return f.empty() ? FrameView{} : f.back();
    }
    int count_iax_to_peer(int cmd) const {
        int n = 0;
        for (const FrameView &v : frames_to_peer(true))
            n += v.is_iax(cmd) && !v.retransmitted;
        return n;
    }

    uint32_t next_peer_ts() { return peer_ts += 20; }

    iax_session *session = nullptr;
    int peer_oseqno = 0;
    uint32_t peer_ts = 0;
};

// Releases the events of a step when the test does not need them.
inline void release(std::vector<iax_event *> events) {
    free_events(events);
}

} // namespace iaxtest
