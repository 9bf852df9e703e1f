// Ending a call: our HANGUP or REJECT is retransmitted until acknowledged
// while the session lingers hidden, and after the peer's HANGUP nothing but
// acknowledgements goes out.
#include <cstring>
#include <string>

#include "client/call_fixture.h"
#include "engine/session.h"
#include "engine/state.h"

using namespace iaxtest;

namespace {

class CallEndTest : public ScriptedPeerTest {
  protected:
    void SetUp() override {
        ScriptedPeerTest::SetUp();
        iax_disable_jitterbuffer();
    }
    void answered_call() {
        dial();
        release(peer_sends(IAX_FRAME_IAX, IAX_CMD_ACCEPT, Ies().u32(IAX_IE_FORMAT, 4).bytes));
        release(peer_sends(IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER));
    }
    int sent_of(int command, bool retransmitted) const {
        int n = 0;
        for (const FrameView &v : frames_to_peer())
            n += v.is_iax(command) && v.retransmitted == retransmitted;
        return n;
    }
};

// They went out once and the session was destroyed at once: at 20% loss the
// far end missed 38-44% of HANGUPs and learned of them only by its timeout.
TEST_F(CallEndTest, FinalFramesAreRetransmittedUntilTheyExpireWithoutATimeout) {
    const struct {
        int (*op)(iax_session *, const char *);
        int command;
    } cases[] = {{iax_hangup, IAX_CMD_HANGUP}, {iax_reject, IAX_CMD_REJECT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        net->clear_sent();
        peer_oseqno = 0;
        answered_call();
        ASSERT_GT(c.op(session, "bye"), 0);
        iax_destroy(session); // dead to the application: harmless
        EXPECT_EQ(iax_get_netstats(session, nullptr, nullptr, nullptr), -1);
        auto events = run_for(40000, 100);
        EXPECT_TRUE(events.empty()) << "no event names the session, no timeout";
        free_events(events);
        EXPECT_EQ(sent_of(c.command, false), 1);
        EXPECT_EQ(sent_of(c.command, true), 10);
        EXPECT_EQ(iax::session_count(), 0);
        EXPECT_EQ(iax_time_to_next_event(), -1);
    }
}

TEST_F(CallEndTest, AcknowledgedHangupEndsTheSessionAtOnceAndHidesWhatStillComes) {
    answered_call();
    const int callno = session->callno;
    ASSERT_GT(iax_hangup(session, nullptr), 0);
    // The peer's text crossed our HANGUP (it does not acknowledge it):
    // acknowledged, never handed out.
    size_t before = net->sent().size();
    Bytes text = full_frame(kPeerCallno, callno, next_peer_ts(), peer_oseqno++,
                            uint8_t(session->oseqno - 1), IAX_FRAME_TEXT, 0, Bytes{'h', 'i', 0});
    net->inject(peer_addr(), text.data(), text.size());
    auto events = drain_events();
    EXPECT_TRUE(events.empty());
    free_events(events);
    ASSERT_GT(net->sent().size(), before);
    EXPECT_TRUE(FrameView::parse(net->sent().back().bytes).is_iax(IAX_CMD_ACK));
    EXPECT_EQ(iax::session_by_callno(callno), session) << "the call number stays held";
    // The ACK of the HANGUP (its iseqno covers every frame we sent).
    release(peer_sends(IAX_FRAME_IAX, IAX_CMD_ACK));
    EXPECT_EQ(iax::session_count(), 0);
    EXPECT_EQ(iax_time_to_next_event(), -1);
    release(run_for(10000, 100));
    EXPECT_EQ(sent_of(IAX_CMD_HANGUP, true), 0);
}

// The peer's HANGUP reached the application only when it left the jitter
// buffer, and meanwhile 3-4 voice frames went to a peer that had hung up.
TEST_F(CallEndTest, AfterThePeersHangupOnlyAcknowledgementsGoOut) {
    iax_enable_jitterbuffer();
    answered_call();
    ASSERT_GT(iax_send_text(session, "in flight"), 0);
    net->clear_sent();
    auto events = peer_sends(IAX_FRAME_IAX, IAX_CMD_HANGUP, Ies().str(IAX_IE_CAUSE, "bye").bytes);
    int hangups = 0;
    for (iax_event *e : events)
        hangups += e->kind == IAX_EV_HANGUP;
    const bool handed_out = hangups > 0;
    free_events(events);
    if (!handed_out) {
        unsigned char voice[160] = {};
        iax_errstr[0] = '\0';
        EXPECT_EQ(iax_send_voice(session, 4, voice, 160, 160), -1);
        EXPECT_NE(std::strstr(iax_errstr, "ended the call"), nullptr) << iax_errstr;
        EXPECT_EQ(iax_send_text(session, "late"), -1);
        EXPECT_EQ(iax_send_dtmf(session, '1'), -1);
    }
    events = run_for(30000, 20);
    for (iax_event *e : events)
        hangups += e->kind == IAX_EV_HANGUP;
    free_events(events);
    EXPECT_EQ(hangups, 1);
    for (const Datagram &d : net->sent()) {
        FrameView v = FrameView::parse(d.bytes);
        EXPECT_TRUE(v.is_iax(IAX_CMD_ACK)) << "type " << int(v.type) << " sub " << v.subclass_byte;
    }
}

// Both ends hung up at once: ours finds the peer's accepted, sends nothing
// and ends the session. The peer's HANGUP waits behind the voice it sent
// before it, so the application hangs up before it has seen that HANGUP.
TEST_F(CallEndTest, HangingUpAfterThePeerDidSendsNothing) {
    iax_enable_jitterbuffer();
    answered_call();
    release(peer_sends(IAX_FRAME_VOICE, 4, Bytes(160, 0xff)));
    release(peer_sends(IAX_FRAME_IAX, IAX_CMD_HANGUP, Ies().str(IAX_IE_CAUSE, "bye").bytes));
    ASSERT_TRUE(iax::session_is_live(session)) << "the HANGUP overtook the voice queued before it";
    net->clear_sent();
    EXPECT_EQ(iax_hangup(session, nullptr), 0);
    EXPECT_EQ(iax::session_count(), 0);
    EXPECT_TRUE(net->sent().empty());
    auto events = run_for(1000, 20);
    EXPECT_TRUE(events.empty());
    free_events(events);
}

} // namespace
