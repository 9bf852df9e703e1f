// A caller's stream as the answering application sees it, with the jitter
// buffer on: every text the caller sends between its voice frames, and its
// HANGUP at the end, comes out once, in order, after the voice before it
// and within a frame time of it, however the caller's stamps run. A call
// whose NEW reached us long after the caller's clock started (its first
// copies lost) and a caller whose clock jumps used to start new timelines
// in the buffer, and a text could overtake an earlier one, wait out its own
// stamp, or never come; a stray frame stamped just before the call began,
// or stamps passing 2^32, put media in the buffer that never played and
// held the HANGUP behind it; and such a frame arriving just after a text
// left the buffer first and let the text out ahead of the voice before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/session.h"
#include "support/library_fixture.h"
#include "support/manual_clock.h"
#include "support/payload_ies.h"
#include "support/scripted_peer.h"

namespace {

using iaxtest::Bytes;
using iaxtest::FrameView;
using iaxtest::ManualClock;

constexpr int kFrameMs = 20;
constexpr int kFrames = 200;
constexpr int kTextEvery = 5;

// What the answering application was handed, and when.
struct HandedOut {
    int kind;
    iax_session *session;
    int voice_index;    // the caller's frame number (voice with a payload), else -1
    std::string signal; // a text's text, or "HANGUP"
    int64_t at_ms;
};

class StreamOrderTest : public iaxtest::LibraryTest {
  protected:
    // A frame of the caller's voice, numbered in its first two bytes.
    static Bytes numbered_voice(int i) {
        Bytes voice(160, 0xff);
        voice[0] = static_cast<uint8_t>(i >> 8);
        voice[1] = static_cast<uint8_t>(i);
        return voice;
    }

    // Hands out everything that is due now, recording it; the first NEW is
    // taken (accepted and answered).
    void drain() {
        for (iax_event *e; (e = iax_get_event(0)) != nullptr;) {
            HandedOut h{e->kind, e->session, -1, {}, ManualClock::elapsed_ms()};
            if (e->kind == IAX_EV_NEW && !callee) {
                callee = e->session;
                EXPECT_GE(iax_accept(callee, IAX_FORMAT_ULAW), 0) << iax_errstr;
                EXPECT_GE(iax_answer(callee), 0) << iax_errstr;
            } else if (e->kind == IAX_EV_VOICE && e->datalen >= 2) {
                h.voice_index = e->data[0] << 8 | e->data[1];
            } else if (e->kind == IAX_EV_TEXT) {
                const char *text = reinterpret_cast<const char *>(e->data);
                h.signal.assign(text, strnlen(text, static_cast<size_t>(e->datalen)));
            } else if (e->kind == IAX_EV_HANGUP) {
                h.signal = "HANGUP";
            }
            if (e->kind != IAX_EV_NULL)
                seen.push_back(h);
            iax_event_free(e);
        }
    }
    // Runs `ms` of time in 5 ms steps; `each_step` plays the far end.
    template <typename Step>
    void pump(int ms, Step each_step) {
        for (int t = 0; t < ms; t += 5) {
            drain();
            each_step();
            drain();
            ManualClock::advance_ms(5);
        }
        drain();
    }
    void pump(int ms) {
        pump(ms, [] {});
    }

    // The caller sent a text (or "HANGUP") right after its voice frame
    // `after`.
    void note_signal_sent(const std::string &signal, int after) {
        sent.push_back({signal, after, ManualClock::elapsed_ms()});
    }

    // What the callee was handed against what the caller sent: every text
    // and the HANGUP once and in order; each after every voice frame sent
    // before it that played, and at most a frame time after the later of
    // its own arrival and that voice; and most of the voice played (a
    // buffer that dropped it would meet the rest).
    void expect_signals_in_step_with_the_voice() const {
        std::vector<const HandedOut *> got;
        for (const HandedOut &h : seen)
            if (h.session == callee)
                got.push_back(&h);
        std::vector<std::string> signals, want;
        size_t voice_played = 0;
        for (const HandedOut *h : got) {
            if (!h->signal.empty())
                signals.push_back(h->signal);
            voice_played += h->voice_index >= 0;
        }
        for (const Sent &s : sent)
            want.push_back(s.signal);
        ASSERT_EQ(signals, want);
        EXPECT_GE(voice_played, static_cast<size_t>(kFrames - 10));
        size_t k = 0;
        for (size_t pos = 0; pos < got.size(); ++pos) {
            if (got[pos]->signal.empty())
                continue;
            const Sent &s = sent[k++];
            SCOPED_TRACE(s.signal);
            int64_t voice_at = 0;
            for (const HandedOut *v : got)
                if (v->voice_index >= 0 && v->voice_index <= s.after)
                    voice_at = std::max(voice_at, v->at_ms);
            for (size_t later = pos + 1; later < got.size(); ++later)
                EXPECT_FALSE(got[later]->voice_index >= 0 && got[later]->voice_index <= s.after)
                    << "voice frame " << got[later]->voice_index << " overtaken";
            const int64_t due = std::max(voice_at, s.at_ms);
            EXPECT_LE(got[pos]->at_ms, due + kFrameMs) << "held " << got[pos]->at_ms - due << " ms";
        }
    }

    struct Sent {
        std::string signal;
        int after;     // the voice frame it followed
        int64_t at_ms; // when it was sent
    };
    iax_session *callee = nullptr;
    std::vector<HandedOut> seen;
    std::vector<Sent> sent;
};

// ---- A caller played by the test, its stamps set by each case ------------

struct StreamCase {
    const char *what;
    uint32_t first_voice_ts; // the caller's stamp of its first voice frame (its NEW is stamped 3)
    int jump_at;             // the first voice frame after its clock jumps, or -1
    int32_t jump_ms;
    int stray_before = -1; // a stray mini frame stamped 0xFFF0 comes before this voice frame
};

void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.what;
}

class CallerStreams : public StreamOrderTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(CallerStreams, EverySignalComesOnceInOrderWithinAFrameOfTheVoiceBeforeIt) {
    constexpr int kCallerCall = 77;
    const StreamCase &c = GetParam();
    net->set_routing(false);
    const sockaddr_in from = net->addr(1);
    iaxtest::ScriptedPeer caller(*net, from, kCallerCall);
    size_t acked = 0;
    // The caller acknowledges each frame of the callee's as it comes.
    auto acknowledge = [&] {
        const auto got = caller.received();
        for (; acked < got.size(); ++acked)
            if (got[acked].view.kind == FrameView::Full && !got[acked].view.is_iax(IAX_CMD_ACK))
                caller.ack(got[acked]);
    };
    caller.send_iax(0, IAX_CMD_NEW,
                    iaxtest::Ies()
                        .u16(IAX_IE_VERSION, 2)
                        .str(IAX_IE_CALLED_NUMBER, "100")
                        .u32(IAX_IE_FORMAT, IAX_FORMAT_ULAW)
                        .u32(IAX_IE_CAPABILITY, IAX_FORMAT_ULAW),
                    3);
    pump(40, acknowledge);
    ASSERT_NE(callee, nullptr) << "no NEW handed out";

    // Voice every 20 ms on the caller's clock (a mini frame while the
    // stamp's upper half stays, a full frame when it changes), a text
    // stamped on the same clock after every fifth frame.
    uint32_t last_voice_ts = 0;
    for (int i = 0; i < kFrames; ++i) {
        const bool jumped = c.jump_at >= 0 && i >= c.jump_at;
        const uint32_t ts = c.first_voice_ts + static_cast<uint32_t>(i * kFrameMs) +
                            (jumped ? static_cast<uint32_t>(c.jump_ms) : 0);
        const Bytes voice = numbered_voice(i);
        if (i == c.stray_before) {
            // Early in the call its low half rebuilds to just under 2^32.
            Bytes stray = {uint8_t(kCallerCall >> 8), uint8_t(kCallerCall), 0xff, 0xf0};
            stray.resize(4 + voice.size(), 0xff);
            net->inject(from, stray.data(), stray.size());
        }
        if (i == 0 || (ts >> 16) != (last_voice_ts >> 16)) {
            caller.send_full(callee->callno, IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, ts);
        } else {
            Bytes mini = {uint8_t(kCallerCall >> 8), uint8_t(kCallerCall), uint8_t(ts >> 8),
                          uint8_t(ts)};
            mini.insert(mini.end(), voice.begin(), voice.end());
            net->inject(from, mini.data(), mini.size());
        }
        last_voice_ts = ts;
        if (i % kTextEvery == 2) {
            const std::string text = "text " + std::to_string(sent.size() + 1);
            Bytes payload(text.begin(), text.end());
            payload.push_back(0);
            caller.send_full(callee->callno, IAX_FRAME_TEXT, 0, payload, ts + 2);
            note_signal_sent(text, i);
        }
        pump(kFrameMs, acknowledge);
    }
    caller.send_full(callee->callno, IAX_FRAME_IAX, IAX_CMD_HANGUP, {}, last_voice_ts + 3);
    note_signal_sent("HANGUP", kFrames - 1);
    pump(1500, acknowledge);
    expect_signals_in_step_with_the_voice();
}

std::string case_name(const testing::TestParamInfo<StreamCase> &info) {
    std::string name;
    for (const char *p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    LateNewsAndJumps, CallerStreams,
    testing::Values(StreamCase{"StartingTwelveSecondsIntoItsClock", 12000, -1, 0},
                    StreamCase{"StartingTwentySecondsIntoItsClock", 20000, -1, 0},
                    StreamCase{"StartingSixtySecondsIntoItsClock", 60000, -1, 0},
                    StreamCase{"ClockJumpingBack2500Ms", 20, 140, -2500},
                    StreamCase{"ClockJumping8SecondsAhead", 20, 140, 8000},
                    StreamCase{"ClockJumping20SecondsAhead", 20, 140, 20000},
                    StreamCase{"ClockJumping1000SecondsAhead", 20, 140, 1000000},
                    StreamCase{"ClockPassing2To32", 0xFFFFF830u, -1, 0},
                    StreamCase{"AStrayMiniFrameFromBeforeTheCall", 20, -1, 0, 2},
                    StreamCase{"AStrayMiniFrameJustAfterAText", 20, -1, 0, 3}),
    case_name);

// ---- A caller of this library whose NEW copies were lost ------------------

// The caller's first copies of its NEW are lost: the one that arrives is
// stamped as the first (0.2 s old after two losses, 12.2 s after five), and
// its next frames start far from it on the callee's clock.
class LostNewCopies : public StreamOrderTest, public testing::WithParamInterface<int> {};

TEST_P(LostNewCopies, EverySignalComesOnceInOrderWithinAFrameOfTheVoiceBeforeIt) {
    const int lost = GetParam();
    iax_session *caller = iax_session_new();
    ASSERT_NE(caller, nullptr);
    iax_set_sendto(caller, iaxtest::FakeNetwork::sender(1));
    int news = 0;
    net->lose_where([&](const iaxtest::Datagram &d) {
        return d.from_endpoint == 1 && FrameView::parse(d.bytes).is_iax(IAX_CMD_NEW) &&
               news++ < lost;
    });
    ASSERT_GT(iax_call(caller, "100", "Desk", "127.0.0.1:4569/200", nullptr, 0, IAX_FORMAT_ULAW,
                       IAX_FORMAT_ULAW),
              0)
        << iax_errstr;
    for (int waited = 0; waited < 40000 && !callee; waited += 50)
        pump(50);
    ASSERT_NE(callee, nullptr);
    EXPECT_EQ(news, lost + 1);
    auto caller_saw = [&](int kind) {
        return std::any_of(seen.begin(), seen.end(), [&](const HandedOut &h) {
            return h.session == caller && h.kind == kind;
        });
    };
    for (int waited = 0; waited < 3000 && !caller_saw(IAX_EV_ANSWER); waited += 50)
        pump(50);
    ASSERT_TRUE(caller_saw(IAX_EV_ANSWER));
    for (int i = 0; i < kFrames; ++i) {
        const Bytes voice = numbered_voice(i);
        ASSERT_GE(iax_send_voice(caller, IAX_FORMAT_ULAW, voice.data(), 160, 160), 0) << iax_errstr;
        if (i % kTextEvery == 2) {
            const std::string text = "text " + std::to_string(sent.size() + 1);
            ASSERT_GE(iax_send_text(caller, text.c_str()), 0) << iax_errstr;
            note_signal_sent(text, i);
        }
        pump(kFrameMs);
    }
    ASSERT_GE(iax_hangup(caller, "done"), 0) << iax_errstr;
    note_signal_sent("HANGUP", kFrames - 1);
    pump(1500);
    expect_signals_in_step_with_the_voice();
}

INSTANTIATE_TEST_SUITE_P(Copies, LostNewCopies, testing::Values(2, 5));

} // namespace
