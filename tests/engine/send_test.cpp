// Timestamps, frame forms and headers of the send path.
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "support/same_addr.h"
#include "core_fixture.h"
#include "engine/retained.h"
#include "engine/sched.h"
#include "support/alloc_counter.h"
#include "support/peer_exchange.h"

namespace coretest {
namespace {

class SendTest : public CoreTest {};

TEST_F(SendTest, FirstCommandOfASessionIsStampedThree) {
    int first_callno = s->callno;
    EXPECT_EQ(command(IAX_CMD_NEW), 12);
    ASSERT_EQ(sent_count(), 1u);
    FrameView v = sent(0);
    EXPECT_EQ(v.kind, FrameView::Full);
    EXPECT_TRUE(v.is_iax(IAX_CMD_NEW));
    EXPECT_EQ(v.ts, 3u);
    EXPECT_EQ(v.scallno, first_callno);
    EXPECT_EQ(v.dcallno, 4321);
    EXPECT_FALSE(v.retransmitted);
    EXPECT_EQ(v.oseqno, 0);
    EXPECT_EQ(s->oseqno, 1);
    // Commands keep their clock time but never go backwards.
    EXPECT_GE(command(IAX_CMD_PING), 0);
    EXPECT_EQ(last_sent().ts, 3u) << "last_tx_ts stays 0, so the clock time 0 becomes 3 again";
    ManualClock::advance_ms(500);
    EXPECT_GE(command(IAX_CMD_PING), 0);
    EXPECT_EQ(last_sent().ts, 500u);
    EXPECT_EQ(s->last_tx_ts, 0u) << "clock-bound frames leave last_tx_ts alone";
}

TEST_F(SendTest, GoldenBytesOfAFullFrame) {
    iaxtest::take_in_order_from_peer(s, 7);
    const uint8_t payload[] = {0x09, 0x04, 0x00, 0x00, 0x00, 0x04};
    ASSERT_EQ(iax::send_reliable(
                  s, {IAX_FRAME_IAX, IAX_CMD_ACCEPT, 0x01020304, {payload, sizeof payload}}, now()),
              18);
    std::vector<uint8_t> expected = {uint8_t(0x80 | (s->callno >> 8)),
                                     uint8_t(s->callno),
                                     0x10,
                                     0xe1,
                                     0x01,
                                     0x02,
                                     0x03,
                                     0x04,
                                     0x00,
                                     0x07,
                                     0x06,
                                     0x07,
                                     0x09,
                                     0x04,
                                     0x00,
                                     0x00,
                                     0x00,
                                     0x04};
    EXPECT_EQ(net->sent()[0].bytes, expected);
    EXPECT_EQ(s->acked_iseqno, 7);
    const sockaddr_in &to = net->sent()[0].to;
    EXPECT_TRUE(iaxtest::same_addr(to, net->addr(1)));
}

TEST_F(SendTest, VoicePredictionRoundsThenFollowsTheStream) {
    start_clock();
    ManualClock::advance_ms(47);
    ASSERT_GT(voice(), 0);
    EXPECT_EQ(last_sent().ts, 60u);
    EXPECT_EQ(s->predicted_voice_ts, 80u);
    struct timeval origin = s->tx_origin;

    // Clock behind the prediction by 5 ms: a tenth of it is 0 ms.
    ManualClock::advance_ms(75 - 47);
    ASSERT_GT(voice(), 0);
    EXPECT_EQ(last_sent().ts, 80u);
    EXPECT_EQ(s->tx_origin.tv_sec, origin.tv_sec);
    EXPECT_EQ(s->tx_origin.tv_usec, origin.tv_usec);
    EXPECT_EQ(s->predicted_voice_ts, 100u);
}

TEST_F(SendTest, VoiceAheadOfThePredictionPullsTheOriginLater) {
    start_clock();
    ManualClock::advance_ms(47);
    ASSERT_GT(voice(), 0);
    struct timeval origin = s->tx_origin;
    ManualClock::advance_ms(95 - 47);
    ASSERT_GT(voice(), 0);
    EXPECT_EQ(last_sent().ts, 80u);
    EXPECT_EQ(iax::clock_ms_between(origin, s->tx_origin), 1);
}

TEST_F(SendTest, DtmfBorrowsTheVoiceStampWithinTheWindow) {
    start_clock();
    ManualClock::advance_ms(47);
    ASSERT_GT(voice(), 0); // stamped 60
    ManualClock::advance_ms(100);
    ASSERT_GT(iax::send_reliable(s, {IAX_FRAME_DTMF, '5'}, now()), 0);
    EXPECT_EQ(last_sent().ts, 63u);
    ManualClock::advance_ms(300);
    ASSERT_GT(iax::send_reliable(s, {IAX_FRAME_DTMF, '6'}, now()), 0);
    EXPECT_EQ(last_sent().ts, 447u);
}

TEST_F(SendTest, GivenTimestampIsUsedAsItIs) {
    ASSERT_GT(iax::send_reliable(s, {IAX_FRAME_TEXT, 0, 777, {"x", 2}}, now()), 0);
    EXPECT_EQ(last_sent().ts, 777u);
    EXPECT_EQ(s->last_tx_ts, 777u);
}

TEST_F(SendTest, MiniFramesUntilTheUpperTimestampBitsChange) {
    start_clock();
    ManualClock::advance_ms(65480);
    struct Expect {
        FrameView::Kind kind;
        uint32_t ts;
    };
    // 65480 is the first voice (full); 65520's successor 65540 lies across
    // 65536, so it goes full too.
    const Expect expect[] = {{FrameView::Full, 65480},
                             {FrameView::Mini, 65500 & 0xffff},
                             {FrameView::Full, 65520},
                             {FrameView::Mini, 65540 & 0xffff},
                             {FrameView::Mini, 65560 & 0xffff}};
    for (const Expect &e : expect) {
        ASSERT_GT(voice(), 0);
        FrameView v = last_sent();
        EXPECT_EQ(v.kind, e.kind) << "ts " << e.ts;
        EXPECT_EQ(v.ts, e.ts);
        ManualClock::advance_ms(20);
    }
    EXPECT_EQ(sent(1).callno, s->callno);
    EXPECT_EQ(sent(1).payload.size(), 33u);
    EXPECT_EQ(s->oseqno, 2) << "mini frames take no sequence number";
    EXPECT_GT(iax::sched_size(), 0u) << "full voice frames are retained";
}

TEST_F(SendTest, AFormatChangeGoesAsAFullFrame) {
    start_clock();
    ASSERT_GT(voice(160, 0x4), 0);
    ManualClock::advance_ms(20);
    ASSERT_GT(voice(160, 0x4), 0);
    EXPECT_EQ(last_sent().kind, FrameView::Mini);
    ManualClock::advance_ms(20);
    ASSERT_GT(voice(160, 0x2), 0);
    EXPECT_EQ(last_sent().kind, FrameView::Full);
    EXPECT_EQ(last_sent().subclass_byte, 0x2);
    EXPECT_EQ(s->tx_voice_format, 0x2);
}

// Voice on a fresh clock would be stamped 0 and lost; it starts one frame
// duration in instead, and the stream continues from there.
TEST_F(SendTest, FirstVoiceOnAFreshClockIsNotLost) {
    ASSERT_GT(voice(160), 0);
    ASSERT_EQ(sent_count(), 1u);
    EXPECT_EQ(last_sent().kind, FrameView::Full);
    EXPECT_EQ(last_sent().ts, 20u);
    EXPECT_EQ(last_sent().oseqno, 0);
    ManualClock::advance_us(600); // still within the first millisecond
    ASSERT_GT(voice(160), 0);
    EXPECT_EQ(last_sent().kind, FrameView::Mini);
    EXPECT_EQ(last_sent().ts, 40u);
}

TEST_F(SendTest, VoiceRightAfterTheCallStarts) {
    ASSERT_GT(command(IAX_CMD_NEW), 0); // starts the clock at ms 0
    ASSERT_GT(voice(240), 0);
    EXPECT_EQ(last_sent().ts, 30u);
}

TEST_F(SendTest, VoiceWithoutASampleStepKeepsItsClockTime) {
    start_clock();
    ManualClock::advance_ms(13);
    ASSERT_GT(voice(4), 0);
    EXPECT_EQ(last_sent().ts, 13u);
    EXPECT_EQ(s->voice_prediction, 0);
    iax_session *fresh = iax_session_new();
    iaxtest::aim_at_peer(fresh, net->addr(1));
    ASSERT_GT(iax::send_reliable(fresh, {IAX_FRAME_VOICE, 0x4, 0, {"ab", 2}}, now()), 0);
    EXPECT_EQ(last_sent().ts, 1u);
}

TEST_F(SendTest, VideoMiniFramesCarryTheMarker) {
    start_clock();
    ManualClock::advance_ms(10);
    const uint8_t pic[] = {1, 2, 3};
    // The first video frame announces the format in a full frame.
    ASSERT_GT(iax::send_command(s, {IAX_FRAME_VIDEO, (1 << 19) | 1, 0, {pic, 3}},
                                {.immediate = true}, now()),
              0);
    FrameView first = last_sent();
    EXPECT_EQ(first.kind, FrameView::Full);
    EXPECT_EQ(first.subclass_byte, 0xd3);
    EXPECT_EQ(s->tx_video_format, 1 << 19);
    EXPECT_GT(iax::sched_size(), 0u) << "video full frames are always queued";
    ManualClock::advance_ms(40);
    ASSERT_EQ(iax::send_command(s, {IAX_FRAME_VIDEO, (1 << 19) | 1, 0, {pic, 3}},
                                {.immediate = true}, now()),
              9);
    FrameView v = last_sent();
    EXPECT_EQ(v.kind, FrameView::VideoMini);
    EXPECT_EQ(v.callno, s->callno);
    EXPECT_TRUE(v.marker);
    EXPECT_EQ(v.ts, 50u);
    // force_full never takes a mini form.
    ASSERT_GT(iax::send_command(s, {IAX_FRAME_VIDEO, 1 << 19, 0, {pic, 3}},
                                {.immediate = true, .force_full = true}, now()),
              0);
    EXPECT_EQ(last_sent().kind, FrameView::Full);
    EXPECT_EQ(last_sent().subclass_byte, 0x93);
}

TEST_F(SendTest, TransferPathCarriesIseqnoZero) {
    iaxtest::take_in_order_from_peer(s, 5);
    iaxtest::send_acknowledged_to_peer(s, 9);
    iaxtest::set_transfer_target(s, net->addr(2), 77);
    ASSERT_GT(iax::send_via_transfer(s, {IAX_FRAME_IAX, 23}, now()), 0);
    FrameView v = last_sent();
    EXPECT_EQ(v.dcallno, 77);
    EXPECT_EQ(v.iseqno, 0);
    EXPECT_EQ(v.oseqno, 0);
    EXPECT_EQ(s->oseqno, 9) << "a given sequence number leaves oseqno alone";
    EXPECT_EQ(s->acked_iseqno, 5);
    EXPECT_TRUE(iaxtest::same_addr(net->sent().back().to, net->addr(2)));
}

TEST_F(SendTest, ImmediateFramesAreNotRetained) {
    ASSERT_EQ(iax::send_ack(s, 1234, 17, now()), 12);
    FrameView v = last_sent();
    EXPECT_TRUE(v.is_iax(IAX_CMD_ACK));
    EXPECT_EQ(v.ts, 1234u);
    EXPECT_EQ(v.oseqno, 17);
    EXPECT_EQ(iax_time_to_next_event(), -1);
    iaxtest::take_in_order_from_peer(s, 42);
    ASSERT_EQ(iax::send_vnak(s, now()), 12);
    EXPECT_TRUE(last_sent().is_iax(IAX_CMD_VNAK));
    EXPECT_EQ(last_sent().oseqno, 42);
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

// An ACK has a path of its own, away from the general one it takes while
// debugging: both give the same datagram, result, message and session clock
// in every state an ACK can be sent from.
TEST_F(SendTest, AnAckIsWhatTheGeneralPathWouldSend) {
    struct outcome {
        int result;
        std::string errstr;
        std::vector<std::vector<uint8_t>> sent;
        uint8_t acked_iseqno;
        uint32_t last_tx_ts;
        bool clock_started;
    };
    const struct {
        const char *name;
        uint32_t ts;
        int seqno;
        std::function<void(iax_session *)> prepare;
    } cases[] = {
        {"a given stamp", 1234, 17, [](iax_session *) {}},
        {"a fresh clock", 0, 0, [](iax_session *) {}},
        {"a clock behind the last stamp", 0, 3,
         [](iax_session *x) { iaxtest::set_last_sent_stamp(x, 700); }},
        {"a stamp that wraps to 0", 0, 1,
         [](iax_session *x) { iaxtest::set_last_sent_stamp(x, 0xFFFFFFFDu); }},
        {"the peer has ended the call", 99, 5, [](iax_session *x) { x->peer_ended = true; }},
        {"iseqno ahead", 40, 9, [](iax_session *x) { iaxtest::take_in_order_from_peer(x, 6); }},
    };
    iax_set_output([](const char *) {});
    for (const auto &c : cases) {
        outcome got[2];
        for (int debug = 0; debug < 2; ++debug) {
            iax_session *x = iax_session_new();
            ASSERT_NE(x, nullptr);
            iaxtest::aim_at_peer(x, net->addr(1), 4321);
            c.prepare(x);
            net->clear_sent();
            if (debug)
                iax_enable_debug();
            testing::internal::CaptureStderr();
            std::strcpy(iax_errstr, "unchanged");
            got[debug].result = iax::send_ack(x, c.ts, c.seqno, now());
            testing::internal::GetCapturedStderr();
            iax_disable_debug();
            got[debug].errstr = iax_errstr;
            // Each session has its own call number: the source word is
            // checked here and left out of the comparison.
            for (const auto &d : net->sent()) {
                ASSERT_GE(d.bytes.size(), 2u);
                EXPECT_EQ((d.bytes[0] << 8 | d.bytes[1]), 0x8000 | x->callno) << c.name;
                got[debug].sent.emplace_back(d.bytes.begin() + 2, d.bytes.end());
            }
            got[debug].acked_iseqno = x->acked_iseqno;
            got[debug].last_tx_ts = x->last_tx_ts;
            got[debug].clock_started = !iax::clock_unset(x->tx_origin);
            iax_destroy(x);
        }
        EXPECT_EQ(got[0].result, got[1].result) << c.name;
        EXPECT_EQ(got[0].errstr, got[1].errstr) << c.name;
        EXPECT_EQ(got[0].sent, got[1].sent) << c.name;
        EXPECT_EQ(got[0].acked_iseqno, got[1].acked_iseqno) << c.name;
        EXPECT_EQ(got[0].last_tx_ts, got[1].last_tx_ts) << c.name;
        EXPECT_EQ(got[0].clock_started, got[1].clock_started) << c.name;
    }
}

TEST_F(SendTest, UncompressibleSubclassGoesAsZero) {
    iax_enable_debug();
    testing::internal::CaptureStderr();
    ASSERT_GT(iax::send_reliable(s, {IAX_FRAME_IMAGE, 384}, now()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(last_sent().subclass_byte, 0);
    EXPECT_NE(err.find("Can't compress subclass 384\n"), std::string::npos) << err;
    EXPECT_NE(err.find("iax line "), std::string::npos);
}

TEST(CompressSubclass, Table) {
    const struct {
        int in, out;
    } rows[] = {{0, 0},          {3, 3},          {127, 127},      {128, 0x87},
                {1 << 10, 0x8a}, {1 << 17, 0x91}, {1 << 30, 0x9e}, {384, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(iax::compress_subclass(r.in), r.out) << r.in;
}

TEST_F(SendTest, WithDebugOnFullFramesAreTracedMiniFramesAreNot) {
    std::vector<std::string> lines;
    static std::vector<std::string> *sink;
    sink = &lines;
    iax_set_output([](const char *t) { sink->push_back(t); });
    iax_enable_debug();
    start_clock();
    testing::internal::CaptureStderr();
    ASSERT_GT(voice(), 0);
    size_t after_full = lines.size();
    ManualClock::advance_ms(20);
    ASSERT_GT(voice(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(after_full, 2u);
    EXPECT_EQ(lines.size(), after_full) << "mini frames are never traced";
    EXPECT_EQ(lines[0].rfind("Tx-Frame Retry[010]", 0), 0u) << lines[0];
}

// ---- Failures ---------------------------------------------------------------

TEST_F(SendTest, NullSession) {
    iax_errstr[0] = '\0';
    EXPECT_EQ(iax::send_reliable(nullptr, {IAX_FRAME_IAX, IAX_CMD_PING}, now()), -1);
    EXPECT_STREQ(iax_errstr, "No private structure for packet?\n");
    EXPECT_EQ(sent_count(), 0u);
}

TEST_F(SendTest, ZeroTimestampIsRefusedWithoutConsumingASequenceNumber) {
    start_clock();
    iaxtest::set_last_sent_stamp(s, 1000); // clock far behind: an "other" frame gets 0
    EXPECT_EQ(iax::send_reliable(s, {IAX_FRAME_TEXT, 0, 0, {"hi", 3}}, now()), -1);
    EXPECT_STREQ(iax_errstr, "timestamp is 0?\n");
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(s->oseqno, 0);
    EXPECT_EQ(iax_get_frames(), 0);
}

// A negative payload length from the application must never become a
// datagram length: on the mini path it would read far past the work area.
TEST_F(SendTest, NegativePayloadLengthIsRefusedOnEveryPath) {
    start_clock();
    ASSERT_GT(voice(), 0); // the next voice frame would go as a mini frame
    ManualClock::advance_ms(20);
    const uint8_t bytes[8] = {};
    const struct {
        int frametype, subclass, immediate, datalen;
    } rows[] = {
        {IAX_FRAME_VOICE, 0x4, 0, -5},   // mini
        {IAX_FRAME_VOICE, 0x4, 0, -100}, // mini
        {IAX_FRAME_TEXT, 0, 1, -5},      // immediate full
        {IAX_FRAME_TEXT, 0, 0, -1},      // queued full
    };
    const size_t before = sent_count();
    const int seq = s->oseqno;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.datalen);
        iax_errstr[0] = '\0';
        EXPECT_EQ(iax::send_command(s, {r.frametype, r.subclass, 0, {bytes, r.datalen}, 160},
                                    {.immediate = r.immediate != 0}, now()),
                  -1);
        EXPECT_STREQ(iax_errstr, "Invalid payload length\n");
    }
    EXPECT_EQ(sent_count(), before);
    EXPECT_EQ(s->oseqno, seq);
    EXPECT_EQ(iax_get_frames(), 0);
}

TEST_F(SendTest, TypeByteZeroOnTheQueuedPath) {
    snprintf(iax_errstr, sizeof iax_errstr, "before");
    EXPECT_EQ(iax::send_reliable(s, {0, 1}, now()), -2);
    EXPECT_STREQ(iax_errstr, "before");
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(s->oseqno, 1) << "the sequence number is consumed";
    EXPECT_EQ(iax_get_frames(), 0);
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

// A frame kept for retransmission was sent, whatever became of its first
// copy: it goes out again on its timer. Only the debug log hears of it.
TEST_F(SendTest, AFailedFirstCopyOfAKeptFrameIsASuccess) {
    net->fail_sends(1, ENOBUFS);
    snprintf(iax_errstr, sizeof iax_errstr, "unchanged");
    iax_enable_debug();
    testing::internal::CaptureStderr();
    EXPECT_EQ(command(IAX_CMD_NEW), 12);
    const std::string log = testing::internal::GetCapturedStderr();
    iax_disable_debug();
    EXPECT_STREQ(iax_errstr, "unchanged");
    EXPECT_NE(log.find("First copy not sent (No buffer space available)"), std::string::npos)
        << log;
    EXPECT_EQ(sent_count(), 0u);
    auto events = iaxtest::run_for(200, 100);
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(sent_count(), 1u);
    EXPECT_TRUE(sent(0).retransmitted);
    iaxtest::free_events(events);
}

// A frame sent once and kept nowhere is lost when its send fails: -1, and
// the reason in iax_errstr.
TEST_F(SendTest, AFailedSendThatKeepsNothingSaysWhy) {
    start_clock();
    ASSERT_GT(voice(160, 0x4, 160), 0); // the next voice frame goes as a mini frame
    ASSERT_GT(
        iax::send_command(s, {IAX_FRAME_VIDEO, 1 << 16, 0, {"v", 1}}, {.immediate = true}, now()),
        0);
    ManualClock::advance_ms(20);
    const uint8_t audio[160] = {};
    const struct {
        const char *what;
        std::function<int()> send;
    } rows[] = {
        {"mini frame", [&] { return iax_send_voice(s, 0x4, audio, 160, 160); }},
        {"ACK", [&] { return iax::send_ack(s, 5, 0, now()); }},
        {"video mini frame",
         [&] {
             return iax::send_command(s, {IAX_FRAME_VIDEO, 1 << 16, 0, {audio, 10}},
                                      {.immediate = true}, now());
         }},
        {"queued frame that cannot be queued",
         [&] {
             iax::block_caches_clear();
             iaxtest::AllocFailer fail(2); // the scheduler entry
             return command(IAX_CMD_PING);
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        snprintf(iax_errstr, sizeof iax_errstr, "unchanged");
        net->fail_sends(1, ENOBUFS);
        EXPECT_EQ(r.send(), -1);
        EXPECT_STREQ(iax_errstr, "Unable to send: No buffer space available\n");
    }
}

// Each allocation of a queued full frame fails in turn. A frame that cannot
// be kept takes no sequence number: the peer would wait for ever for one
// that was never sent.
TEST_F(SendTest, OutOfMemoryOnTheQueuedPath) {
    iax_set_sendto(s, discard_send);
    struct Row {
        int nth;
        int result;
        const char *errstr;
        bool log_line;
        bool retained;
        bool numbered;
    } rows[] = {
        {1, -1, "Out of memory\n", true, false, false}, // the retained copy and its datagram
        {2, 12, "unchanged", true, false, true},        // the scheduler entry: sent once
    };
    iax_enable_debug();
    for (const Row &r : rows) {
        snprintf(iax_errstr, sizeof iax_errstr, "unchanged");
        int seq = s->oseqno;
        testing::internal::CaptureStderr();
        int res;
        // From a cold start: nothing kept for reuse by the rows before.
        iax::block_caches_clear();
        {
            iaxtest::AllocFailer fail(static_cast<size_t>(r.nth));
            res = command(IAX_CMD_PING);
            EXPECT_TRUE(fail.fired()) << r.nth;
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res, r.result) << r.nth;
        EXPECT_STREQ(iax_errstr, r.errstr) << r.nth;
        EXPECT_EQ(err.find("Out of memory") != std::string::npos, r.log_line) << r.nth << err;
        EXPECT_EQ(iax_time_to_next_event() >= 0, r.retained) << r.nth;
        EXPECT_EQ(iax_get_frames(), 0) << r.nth;
        EXPECT_EQ(s->oseqno != seq, r.numbered) << r.nth;
    }
}

// ---- Allocation counts --------------------------------------------------------

TEST_F(SendTest, MiniVideoMiniAndImmediateFramesAllocateNothing) {
    iax_set_sendto(s, discard_send);
    start_clock();
    ASSERT_GT(voice(), 0);
    ASSERT_GT(
        iax::send_command(s, {IAX_FRAME_VIDEO, 1 << 16, 0, {"v", 1}}, {.immediate = true}, now()),
        0);
    ManualClock::advance_ms(20);
    const uint8_t audio[160] = {};
    {
        iaxtest::AllocCounter count;
        EXPECT_EQ(iax::send_reliable(s, {IAX_FRAME_VOICE, 0x4, 0, {audio, 160}, 160}, now()), 164);
        EXPECT_EQ(iax::send_command(s, {IAX_FRAME_VIDEO, 1 << 16, 0, {audio, 100}},
                                    {.immediate = true}, now()),
                  106);
        EXPECT_EQ(iax::send_ack(s, 5, 1, now()), 12);
        EXPECT_EQ(count.allocations(), 0u);
    }
}

// A queued full frame costs a retained copy (its datagram in the same
// block) and a scheduler entry, and what is released is used again: a
// steady stream allocates nothing (see the voice path's tests).
TEST_F(SendTest, QueuedFullFrameAllocationsAreUsedAgain) {
    iax_set_sendto(s, discard_send);
    iax::block_caches_clear();
    {
        // The first frame also makes the session's outbox and the queue's array.
        iaxtest::AllocCounter first;
        ASSERT_EQ(command(IAX_CMD_PING), 12);
        EXPECT_EQ(first.allocations(), 4u);
    }
    {
        // The first is still retained: a copy and an entry of its own.
        iaxtest::AllocCounter count;
        ASSERT_EQ(command(IAX_CMD_PING), 12);
        EXPECT_EQ(count.allocations(), 2u);
    }
    // Both acknowledged: they are released when they fall due, and the next
    // two frames take their blocks.
    iax::retained_cancel_all(s);
    ManualClock::advance_ms(10000);
    while (iax_event *e = iax_get_event(0))
        iax_event_free(e);
    iaxtest::AllocCounter count;
    ASSERT_EQ(command(IAX_CMD_PING), 12);
    EXPECT_EQ(count.allocations(), 0u);
    ASSERT_EQ(command(IAX_CMD_PING), 12);
    EXPECT_EQ(count.allocations(), 0u);
}

TEST_F(SendTest, PayloadBeyondTheWorkAreaStillGoesOut) {
    std::vector<uint8_t> big(40000, 0xab);
    ASSERT_EQ(iax::send_immediate(s, {IAX_FRAME_TEXT, 0, 0, {big.data(), 40000}}, -1, now()),
              40012);
    EXPECT_EQ(net->sent().back().bytes.size(), 40012u);
    EXPECT_EQ(net->sent().back().bytes.back(), 0xab);
    EXPECT_EQ(iax_get_frames(), 0);
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

} // namespace
} // namespace coretest
