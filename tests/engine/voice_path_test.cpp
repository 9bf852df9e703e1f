// The whole voice path inside one library: a call between two of its own
// sessions over an in-memory link that allocates nothing, so that what the
// allocation counter sees is the library's alone.
#include <gtest/gtest.h>

#include <cstring>

#include <iaxkit/iaxkit.h>

#include "engine/session.h"
#include "engine/state.h"
#include "support/alloc_counter.h"
#include "support/manual_clock.h"
#include "support/voice_loop.h"

namespace {

using iaxtest::ManualClock;

class VoicePath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        iax::library_reset();
        ManualClock::install();
        voice_loop::reset();
        iax_set_networking(voice_loop::library_send, voice_loop::loop_recv);
        if (!GetParam())
            iax_disable_jitterbuffer();
        caller = iax_session_new();
        ASSERT_NE(caller, nullptr);
        iax_set_sendto(caller, voice_loop::caller_send);
        ASSERT_GE(iax_call(caller, "1", "test", "127.0.0.1/100", nullptr, 0, IAX_FORMAT_ULAW,
                           IAX_FORMAT_ULAW),
                  0);
        std::memset(voice, 0x55, sizeof voice);
    }
    void TearDown() override {
        iax::library_reset();
        ManualClock::uninstall();
    }

    // One 20 ms frame: sent, then everything there is read and released.
    // Returns the voice frames of the far side that came out.
    int frame() {
        ManualClock::advance_ms(20);
        iax_send_voice(caller, IAX_FORMAT_ULAW, voice, sizeof voice, sizeof voice);
        int out = 0;
        while (iax_event *e = iax_get_event(0)) {
            out += e->kind == IAX_EV_VOICE && e->datalen == sizeof voice && e->session != caller &&
                   e->data[0] == 0x55;
            iax_event_free(e);
        }
        return out;
    }

    iax_session *caller = nullptr;
    unsigned char voice[160];
};

// Once the call runs, a voice frame costs no allocation on its way from
// iax_send_voice through iax_get_event to iax_event_free.
TEST_P(VoicePath, SteadyVoiceAllocatesNothing) {
    // Past the set-up and the first keep-alive (2 s in); the next comes 10 s
    // later, after the counted frames.
    for (int i = 0; i < 150; ++i)
        frame();
    int out = 0;
    size_t allocations = 0;
    {
        iaxtest::AllocCounter count;
        for (int i = 0; i < 200; ++i)
            out += frame();
        allocations = count.allocations();
    }
    EXPECT_GT(out, 190);
    EXPECT_EQ(allocations, 0u);
}

// A reliable full frame and its ACK, once warm, allocate nothing either: the
// frame record, the retained copy, its scheduler entry and the outbox are
// used again as each DTMF is acknowledged.
TEST_P(VoicePath, SteadyDtmfAndItsAckAllocateNothing) {
    for (int i = 0; i < 150; ++i) {
        iax_send_dtmf(caller, '5');
        frame();
    }
    // A digit sent with the voice waits for the voice before it to play:
    // the last of them come out once it has, while digits go on alone as in
    // the measured run.
    for (int i = 0; i < 20; ++i) {
        iax_send_dtmf(caller, '5');
        ManualClock::advance_ms(20);
        while (iax_event *e = iax_get_event(0))
            iax_event_free(e);
    }
    size_t allocations = 0;
    int digits = 0;
    {
        iaxtest::AllocCounter count;
        for (int i = 0; i < 50; ++i) {
            iax_send_dtmf(caller, '5');
            ManualClock::advance_ms(20);
            while (iax_event *e = iax_get_event(0)) {
                digits += e->kind == IAX_EV_DTMF && e->subclass == '5';
                iax_event_free(e);
            }
        }
        allocations = count.allocations();
    }
    EXPECT_EQ(digits, 50);
    EXPECT_EQ(allocations, 0u);
}

// With the buffer off, the frame read is the frame handed out, in the same
// call: one iax_get_event per frame, and nothing left behind.
TEST_P(VoicePath, EachFrameComesOutOfTheCallThatReadsIt) {
    if (GetParam())
        GTEST_SKIP() << "the jitter buffer plays frames out at their time";
    for (int i = 0; i < 50; ++i)
        frame();
    for (int i = 0; i < 20; ++i) {
        ManualClock::advance_ms(20);
        ASSERT_GT(iax_send_voice(caller, IAX_FORMAT_ULAW, voice, sizeof voice, sizeof voice), 0);
        iax_event *e = iax_get_event(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, IAX_EV_VOICE);
        iax_event_free(e);
        EXPECT_EQ(iax_get_event(0), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(JitterBuffer, VoicePath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "On" : "Off";
                         });

} // namespace
