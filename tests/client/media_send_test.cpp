// Media and signalling sends: one frame per operation, with the quelch
// rules and the shared timestamp of video trunk pieces.
#include <functional>
#include <string>

#include "client/session_part.h"
#include "client/call_fixture.h"
#include "engine/state.h"
#include "support/alloc_counter.h"
#include "support/session_state.h"

using namespace iaxtest;

namespace {

// The tests here run on one dialled call that the peer has not answered. Each operation is judged
// by the datagrams it leaves in net->sent(), read back through FrameView.
class MediaTest : public ScriptedPeerTest {
  protected:
    void SetUp() override {
        ScriptedPeerTest::SetUp();
        iax_disable_jitterbuffer();
        dial();
        // Drops what placing the call sent, so that sent() counts from the test's own first frame
        // and a check such as "size is 1" holds after one operation.
        net->clear_sent();
    }
    // peer_sends() runs the library until idle, so the quelch has taken effect when this returns.
    // The acknowledgement it caused is then in sent(), which is why callers clear the list or
    // filter it before counting.
    void peer_quelches() { release(peer_sends(IAX_FRAME_IAX, IAX_CMD_QUELCH)); }
    void peer_unquelches() { release(peer_sends(IAX_FRAME_IAX, IAX_CMD_UNQUELCH)); }
    // Datagrams sent to the peer, ACKs left out.
    std::vector<FrameView> sent_to_peer() const {
        // Unlike frames_to_peer(), this keeps mini frames and does not compare the destination, so
        // voice and video sent after their first full frame can be seen too.
        std::vector<FrameView> out;
        for (const Datagram &d : net->sent()) {
            FrameView v = FrameView::parse(d.bytes);
            if (!v.is_iax(IAX_CMD_ACK))
                out.push_back(v);
        }
        return out;
    }
};

const uint8_t kBytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// One call of the sending API with the full frame it must produce. The payload is compared whole,
// so an empty one means that nothing may follow the header.
struct SendRow {
    const char *name;
    std::function<int(iax_session *)> op;
    int type;
    int subclass_byte;
    Bytes payload;
};

// Every row of the send table that goes out as a reliable full frame.
TEST_F(MediaTest, EachOperationSendsItsFrame) {
    // The rows share one session and run in order. The text row expects the closing zero ('h',
    // 'i', 0) while the URL rows expect the bare characters. The last argument of iax_send_url
    // picks the subclass: 0 gives 1, and 7 gives 18.
    const std::vector<SendRow> rows = {
        {"dtmf", [](iax_session *s) { return iax_send_dtmf(s, '#'); }, IAX_FRAME_DTMF, '#', {}},
        {"cng",
         [](iax_session *s) { return iax_send_cng(s, 40, kBytes, 3); },
         IAX_FRAME_CNG,
         40,
         {1, 2, 3}},
        {"image",
         [](iax_session *s) { return iax_send_image(s, 0x2, kBytes, 4); },
         IAX_FRAME_IMAGE,
         0x2,
         {1, 2, 3, 4}},
        {"ringing", iax_ring_announce, IAX_FRAME_CONTROL, IAX_CONTROL_RINGING, {}},
        {"busy", iax_busy, IAX_FRAME_CONTROL, IAX_CONTROL_BUSY, {}},
        {"congestion", iax_congestion, IAX_FRAME_CONTROL, IAX_CONTROL_CONGESTION, {}},
        {"text",
         [](iax_session *s) { return iax_send_text(s, "hi"); },
         IAX_FRAME_TEXT,
         0,
         {'h', 'i', 0}},
        {"sendurl", [](iax_session *s) { return iax_sendurl(s, "http://x.y"); }, IAX_FRAME_HTML, 1,
         Bytes{'h', 't', 't', 'p', ':', '/', '/', 'x', '.', 'y'}},
        {"url", [](iax_session *s) { return iax_send_url(s, "u", 0); }, IAX_FRAME_HTML, 1, {'u'}},
        {"link url",
         [](iax_session *s) { return iax_send_url(s, "u", 7); },
         IAX_FRAME_HTML,
         18,
         {'u'}},
        {"load complete", iax_load_complete, IAX_FRAME_HTML, 16, {}},
        {"unlink", iax_send_unlink, IAX_FRAME_HTML, 19, {}},
        {"link reject", iax_send_link_reject, IAX_FRAME_HTML, 20, {}},
        {"ping", iax_send_ping, IAX_FRAME_IAX, IAX_CMD_PING, {}},
        {"lagrq", iax_lag_request, IAX_FRAME_IAX, IAX_CMD_LAGRQ, {}},
        {"dial", [](iax_session *s) { return iax_dial(s, "42"); }, IAX_FRAME_IAX, IAX_CMD_DIAL,
         Ies().str(IAX_IE_CALLED_NUMBER, "42").bytes},
        {"dpreq", [](iax_session *s) { return iax_dialplan_request(s, "43"); }, IAX_FRAME_IAX,
         IAX_CMD_DPREQ, Ies().str(IAX_IE_CALLED_NUMBER, "43").bytes},
        {"quelch", iax_quelch, IAX_FRAME_IAX, IAX_CMD_QUELCH, {}},
        {"unquelch", iax_unquelch, IAX_FRAME_IAX, IAX_CMD_UNQUELCH, {}},
        {"quelch moh 0",
         [](iax_session *s) { return iax_quelch_moh(s, 0); },
         IAX_FRAME_IAX,
         IAX_CMD_QUELCH,
         {}},
        {"quelch moh", [](iax_session *s) { return iax_quelch_moh(s, 1); }, IAX_FRAME_IAX,
         IAX_CMD_QUELCH, Ies().flag(IAX_IE_MUSICONHOLD).bytes},
    };
    for (const SendRow &row : rows) {
        SCOPED_TRACE(row.name);
        net->clear_sent();
        // Read before the operation runs: the frame must carry this number, and the session must
        // then stand one further.
        int before = session->oseqno;
        int r = row.op(session);
        // An assertion that stops the test, because the lines below index the first datagram.
        ASSERT_EQ(net->sent().size(), 1u);
        // A successful send returns the length of the whole datagram, header included, not that of
        // the payload.
        EXPECT_EQ(r, int(net->sent()[0].bytes.size()));
        FrameView v = FrameView::parse(net->sent()[0].bytes);
        ASSERT_EQ(v.kind, FrameView::Full);
        EXPECT_EQ(v.type, row.type);
        EXPECT_EQ(v.subclass_byte, row.subclass_byte);
        EXPECT_EQ(v.payload, row.payload);
        EXPECT_EQ(v.oseqno, before);
        // `before` is an int, so the cast makes 255 + 1 wrap to 0, as the eight-bit sequence
        // number does.
        EXPECT_EQ(session->oseqno, uint8_t(before + 1)); // numbered, so retained
    }
}

TEST_F(MediaTest, QuelchMohMarksTheRequestOnlyWhenAsked) {
    ASSERT_GT(iax_quelch_moh(session, 0), 0);
    EXPECT_EQ(session->client->moh_requested, 0);
    // A nonzero argument is stored as 1, not as given: 5 leaves moh_requested at 1.
    ASSERT_GT(iax_quelch_moh(session, 5), 0);
    EXPECT_EQ(session->client->moh_requested, 1);
}

TEST_F(MediaTest, QuelchedPeerStopsVoiceAndVideoOnly) {
    peer_quelches();
    EXPECT_EQ(session->peer_quelched, 1);
    // Removes the acknowledgement of the QUELCH, without which the check for an empty list below
    // would fail.
    net->clear_sent();
    // Media held back by the quelch returns 0, which is no error, whereas asking for music on hold
    // in this state is refused with -1 and leaves moh_requested untouched.
    EXPECT_EQ(iax_send_voice(session, 4, kBytes, 10, 160), 0);
    EXPECT_EQ(iax_send_video(session, 1 << 16, kBytes, 10, 0), 0);
    EXPECT_EQ(iax_send_video_trunk(session, 1 << 16, kBytes, 10, 0, 0), 0);
    EXPECT_EQ(iax_quelch_moh(session, 1), -1);
    EXPECT_EQ(session->client->moh_requested, 0);
    EXPECT_TRUE(net->sent().empty());

    // Comfort noise, images and digits still go out while quelched. The list was empty before, so
    // three calls make three datagrams.
    EXPECT_GT(iax_send_cng(session, 10, nullptr, 0), 0);
    EXPECT_GT(iax_send_image(session, 1, kBytes, 2), 0);
    EXPECT_GT(iax_send_dtmf(session, '5'), 0);
    EXPECT_EQ(net->sent().size(), 3u);

    peer_unquelches();
    EXPECT_EQ(session->peer_quelched, 0);
    net->clear_sent();
    EXPECT_GT(iax_send_voice(session, 4, kBytes, 10, 160), 0);
    ASSERT_EQ(sent_to_peer().size(), 1u);
    EXPECT_EQ(sent_to_peer()[0].type, IAX_FRAME_VOICE);
}

TEST_F(MediaTest, VoiceGoesFullFirstThenAsMiniFrames) {
    ManualClock::advance_ms(20);
    ASSERT_GT(iax_send_voice(session, 4, kBytes, 10, 160), 0);
    ManualClock::advance_ms(20);
    int r = iax_send_voice(session, 4, kBytes, 10, 160);
    // 14 bytes are the 4-byte mini header and the 10 bytes of voice. A full frame has a 12-byte
    // header and would give 22.
    EXPECT_EQ(r, 14);
    auto sent = sent_to_peer();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, FrameView::Full);
    EXPECT_EQ(sent[0].type, IAX_FRAME_VOICE);
    EXPECT_EQ(sent[0].subclass_byte, 4);
    EXPECT_EQ(sent[1].kind, FrameView::Mini);
    EXPECT_EQ(sent[1].callno, session->callno);
    EXPECT_EQ(sent[1].payload, Bytes(kBytes, kBytes + 10));
}

TEST_F(MediaTest, MiniFramesAreSentWithoutAllocating) {
    iax_set_sendto(session, discard_send); // the fake network's capture allocates
    ManualClock::advance_ms(20);
    // The first voice and the first video frame go out full and are kept for retransmission, which
    // may allocate. Both are sent before the counter starts, so that it sees mini frames alone.
    ASSERT_GT(iax_send_voice(session, 4, kBytes, 10, 160), 0); // full, retained
    ASSERT_GT(iax_send_video(session, 1 << 16, kBytes, 10, 0), 0);
    AllocCounter counter;
    // Twenty rounds of 20 ms cover 400 ms, far less than the 16-bit time stamp of a mini frame can
    // span, so no full frame falls due inside the loop. The exact lengths prove it: 4 + 10 for
    // voice and 6 + 10 for video.
    for (int i = 0; i < 20; ++i) {
        ManualClock::advance_ms(20);
        ASSERT_EQ(iax_send_voice(session, 4, kBytes, 10, 160), 14);
        ASSERT_EQ(iax_send_video(session, 1 << 16, kBytes, 10, 0), 16);
    }
    EXPECT_EQ(counter.allocations(), 0u);
}

TEST_F(MediaTest, CngRestartsVoiceTimingFromTheClock) {
    ManualClock::advance_ms(20);
    iax_send_voice(session, 4, kBytes, 10, 160);
    EXPECT_EQ(session->voice_prediction, 1);
    iax_send_cng(session, 0, nullptr, 0);
    // With the prediction off, the next voice frame is stamped from the clock instead of
    // continuing from the voice sent before the silence.
    EXPECT_EQ(session->voice_prediction, 0);
}

TEST_F(MediaTest, VideoIsSentOnceWithTheMarker) {
    // Bit 0 of the format argument carries the marker, and the bits above it name the video
    // format.
    const int format = (1 << 16) | 1; // marker set
    ASSERT_GT(iax_send_video(session, format, kBytes, 6, 1), 0);
    auto sent = sent_to_peer();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, FrameView::Full);
    EXPECT_EQ(sent[0].type, IAX_FRAME_VIDEO);
    // 0x80 says that the low bits hold a power of two, here 16 for 1 << 16, and 0x40 is the
    // marker: 0xD0 in all.
    EXPECT_EQ(sent[0].subclass_byte, 0x80 | 16 | 0x40);
    ManualClock::advance_ms(30);
    ASSERT_GT(iax_send_video(session, 1 << 16, kBytes, 6, 0), 0);
    sent = sent_to_peer();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].kind, FrameView::VideoMini);
    EXPECT_FALSE(sent[1].marker);
}

// The pieces of a session's frame share the stamp of its piece 0; another
// session's pieces keep their own (the stamp was once library-wide, so one
// call's piece 0 restamped another call's frame).
TEST_F(MediaTest, TrunkPiecesShareTheTimestampOfTheirSessionsPieceZero) {
    iax_session *other = iax_session_new();
    aim_at_peer(other, make_addr(kPeerHost, 4570));
    // The clock stands at 100 ms for the other session's piece 0, at 500 for this session's, and
    // at 1200 for both pieces 1. Each piece 1 must therefore repeat a stamp that is 700 or 1100 ms
    // old.
    ManualClock::advance_ms(100);
    ASSERT_GT(iax_send_video_trunk(other, 1 << 16, kBytes, 4, 1, 0), 0);
    ManualClock::advance_ms(400);
    ASSERT_GT(iax_send_video_trunk(session, 1 << 16, kBytes, 4, 1, 0), 0);
    ManualClock::advance_ms(700);
    ASSERT_GT(iax_send_video_trunk(session, 1 << 16, kBytes, 4, 1, 1), 0);
    ASSERT_GT(iax_send_video_trunk(other, 1 << 16, kBytes, 4, 1, 1), 0);
    ASSERT_EQ(net->sent().size(), 4u);
    FrameView other0 = FrameView::parse(net->sent()[0].bytes);
    FrameView own0 = FrameView::parse(net->sent()[1].bytes);
    FrameView own1 = FrameView::parse(net->sent()[2].bytes);
    FrameView other1 = FrameView::parse(net->sent()[3].bytes);
    EXPECT_GE(own0.ts, 500u);
    EXPECT_EQ(own1.ts, own0.ts);
    EXPECT_EQ(other1.ts, other0.ts);
    EXPECT_NE(other0.ts, own0.ts);
}

TEST_F(MediaTest, TrunkPieceZeroTakesItsStampEvenWhileQuelched) {
    peer_quelches();
    ManualClock::advance_ms(300);
    // Returns 0 because nothing is sent, yet the stamp for the pieces that follow is taken here,
    // at 300 ms.
    EXPECT_EQ(iax_send_video_trunk(session, 1 << 16, kBytes, 4, 1, 0), 0);
    peer_unquelches();
    ManualClock::advance_ms(300);
    ASSERT_GT(iax_send_video_trunk(session, 1 << 16, kBytes, 4, 1, 1), 0);
    const uint32_t piece1 = FrameView::parse(net->sent().back().bytes).ts;
    ASSERT_GT(iax_send_video_trunk(session, 1 << 16, kBytes, 4, 1, 0), 0);
    const uint32_t next0 = FrameView::parse(net->sent().back().bytes).ts;
    // Piece 1 goes out at 600 ms with the stamp of 300 ms, and the new piece 0 is stamped at 600,
    // so the two differ by at least 300. Had the quelched piece 0 not set the stamp, piece 1 would
    // not carry the time of 300 ms.
    EXPECT_GE(next0, piece1 + 300) << "piece 1 took the stamp piece 0 took while quelched";
}

TEST_F(MediaTest, VideoBypassFlagIsLibraryWide) {
    // The flag lives in iax::state(), so a null session is accepted, and a value set through null
    // can be cleared through a session.
    EXPECT_EQ(iax_video_bypass_jitter(nullptr, 1), 0);
    EXPECT_EQ(iax::state().video_bypass, 1);
    EXPECT_EQ(iax_video_bypass_jitter(session, 0), 0);
    EXPECT_EQ(iax::state().video_bypass, 0);
}

TEST_F(MediaTest, CallerMayReuseItsBufferAtOnce) {
    uint8_t buf[4] = {9, 9, 9, 9};
    ASSERT_GT(iax_send_image(session, 1, buf, 4), 0);
    // Changes the caller's buffer after the send: a retransmission that read from it would begin
    // with 0 instead of 9.
    buf[0] = 0;
    // The retained copy is the one retransmitted, with the original bytes.
    net->clear_sent();
    auto events = run_for(300, 50);
    free_events(events);
    bool seen = false;
    // The unanswered call request may be retransmitted in the same time, so the image is picked
    // out by its type and its retransmission flag.
    for (const FrameView &v : sent_to_peer())
        if (v.type == IAX_FRAME_IMAGE && v.retransmitted) {
            seen = true;
            EXPECT_EQ(v.payload, (Bytes{9, 9, 9, 9}));
        }
    // Without this check the test would pass when no retransmission was found, as the comparison
    // in the loop would never run.
    EXPECT_TRUE(seen);
}

} // namespace
