// The callee's side of call tokens: what a NEW from an unknown caller must
// show before the library holds anything for it, and the one small answer
// it gets when it shows nothing valid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/call_token.h"
#include "engine/session.h"
#include "support/library_fixture.h"
#include "support/manual_clock.h"
#include "support/payload_ies.h"
#include "support/scripted_peer.h"

namespace {

using iaxtest::Bytes;
using iaxtest::Ies;
using iaxtest::ManualClock;
using Datagram = iaxtest::Datagram;

// Plays an unknown caller that sends hand-built NEW frames into the library over a fake network,
// then looks at what the library keeps and what it sends back. A test sets a policy, calls
// send_new, and checks the result with only_answer and expect_no_state. A token taken from one
// answer can be shown in the next send_new, and the manual clock decides how old it is by then.
// Both checks look at the latest send_new alone, because it clears the sent datagrams and old
// events first. The call number here is the caller's own and must come back as the destination of
// each answer.
constexpr int kCallerCallno = 321;

class TokenGate : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        net->set_routing(false);
    }

    // A NEW from `from`; `token` null: no CALLTOKEN element at all.
    void send_new(const sockaddr_in &from, const Bytes *token, uint8_t oseqno = 0) {
        Ies ies;
        ies.u16(IAX_IE_VERSION, 2).str(IAX_IE_CALLED_NUMBER, "100").u32(IAX_IE_FORMAT, 4);
        // A null pointer leaves the element out, while an empty token still adds it with length
        // zero. The library tells these apart: the first is a caller without token support, the
        // second one that asks for a token.
        if (token)
            ies.raw(IAX_IE_CALLTOKEN, token->data(), token->size());
        Bytes b = iaxtest::full_frame(kCallerCallno, 0, 7, oseqno, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
                                      ies.bytes);
        net->clear_sent();
        iaxtest::free_events(events_);          // what the last NEW gave
        // Takes out events left by earlier steps, so that events_ holds only what this NEW caused.
        auto pending = iaxtest::drain_events(); // nothing pending before
        iaxtest::free_events(pending);
        net->inject(from, b.data(), b.size());
        // The fixture owns these events until the next send_new, fresh_library or TearDown frees
        // them.
        events_ = iaxtest::drain_events();
    }

    // The one answer the last NEW got: its command and the token it carries.
    struct Answer {
        // Stays -1 if there was no single answer or it was not an IAX frame, so a comparison with
        // a real command fails.
        int command = -1;
        Bytes token;
        Datagram datagram;
    };
    Answer only_answer(const sockaddr_in &to) {
        EXPECT_EQ(net->sent().size(), 1u);
        // EXPECT does not stop the function, so this keeps the index below from reaching into an
        // empty list.
        if (net->sent().size() != 1)
            return {};
        const Datagram &d = net->sent()[0];
        EXPECT_EQ(d.to.sin_addr.s_addr, to.sin_addr.s_addr);
        EXPECT_EQ(d.to.sin_port, to.sin_port);
        EXPECT_LE(d.bytes.size(), 80u) << "a forged sender gains little";
        iaxtest::FrameView v = iaxtest::FrameView::parse(d.bytes);
        EXPECT_EQ(v.dcallno, kCallerCallno);
        // The NEW went out with sequence number 0, so 1 is the next number expected from the
        // caller.
        EXPECT_EQ(v.iseqno, 1) << "acknowledges the NEW by number";
        Answer a;
        a.command = v.type == IAX_FRAME_IAX ? v.subclass_byte : -1;
        // A copy, since the next send_new clears the network's list.
        a.datagram = d;
        const auto ies = iaxtest::read_ies(v.payload);
        if (const iaxtest::Ie *e = iaxtest::find_ie(ies, IAX_IE_CALLTOKEN))
            a.token = e->data;
        return a;
    }

    // Nothing of the NEW is kept: no session, no timer (and so no jitter
    // buffer, which only a session has), no event.
    void expect_no_state() {
        EXPECT_EQ(iax::session_count(), 0);
        // -1 means that no timer is waiting.
        EXPECT_EQ(iax_time_to_next_event(), -1);
        EXPECT_TRUE(events_.empty());
    }

    // Lets one test go through several library lives; the events of the last one are freed before
    // SetUp runs again.
    void fresh_library() {
        iaxtest::free_events(events_);
        SetUp();
    }

    void TearDown() override {
        iaxtest::free_events(events_);
        LibraryTest::TearDown();
    }

    sockaddr_in caller = iaxtest::make_addr("192.0.2.9", 40000);
    std::vector<iax_event *> events_;
};

TEST_F(TokenGate, ANewWithoutAValidTokenGetsOneSmallAnswerAndLeavesNothing) {
    iax_set_calltoken_policy(IAX_CALLTOKEN_OFFERED);
    const Bytes empty;
    send_new(caller, &empty);
    expect_no_state();
    Answer a = only_answer(caller);
    EXPECT_EQ(a.command, IAX_CMD_CALLTOKEN);
    const std::string token(a.token.begin(), a.token.end());
    // Position 0 means the token starts with the second it was made in, followed by a question
    // mark.
    EXPECT_EQ(token.find(std::to_string(ManualClock::now().tv_sec) + "?"), 0u) << token;
    iaxtest::FrameView v = iaxtest::FrameView::parse(a.datagram.bytes);
    EXPECT_EQ(iaxtest::ie_numbers(iaxtest::read_ies(v.payload)),
              std::vector<int>{IAX_IE_CALLTOKEN});
}

TEST_F(TokenGate, TheTokenShownBackOpensTheCall) {
    iax_set_calltoken_policy(IAX_CALLTOKEN_REQUIRED);
    const Bytes empty;
    send_new(caller, &empty);
    const Bytes token = only_answer(caller).token;
    // Nine seconds is still young enough; the stale case in the next test uses eleven.
    ManualClock::advance_ms(9000);
    send_new(caller, &token);
    ASSERT_EQ(iax::session_count(), 1);
    EXPECT_TRUE(net->sent().empty() ||
                !iaxtest::FrameView::parse(net->sent()[0].bytes).is_iax(IAX_CMD_CALLTOKEN));
    // Set-up waits for nothing: the read that took the NEW hands it out.
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0]->kind, IAX_EV_NEW);
    // A copy of that NEW belongs to the call now, whatever its token's age.
    ManualClock::advance_ms(5000);
    // The token is now 9 + 5 = 14 seconds old, an age at which it could not open a call. The copy
    // must therefore be matched to the existing session before its token is judged.
    send_new(caller, &token);
    EXPECT_EQ(iax::session_count(), 1);
}

TEST_F(TokenGate, StaleForgedAndForeignTokensAreAnsweredLikeNone) {
    iax_set_calltoken_policy(IAX_CALLTOKEN_OFFERED);
    const Bytes empty;
    send_new(caller, &empty);
    const Bytes good = only_answer(caller).token;
    Bytes forged = good;
    // Flips one bit at the end, so the length and the leading time stay valid and only the check
    // over the contents can refuse it.
    forged.back() ^= 1;
    Bytes other_key(good.size());
    {
        iax::call_token_key k{};
        unsigned char buf[iax::kCallTokenMaxLength];
        // Made for the same caller and the same second as the good token, so the key is the only
        // difference.
        other_key.assign(buf,
                         buf + iax::make_call_token(k, iax::engine_addr_of(caller),
                                                    ManualClock::now().tv_sec, buf, sizeof buf));
    }
    // Each row has one thing wrong, so a refusal can be traced to it; later_ms is the age of the
    // token when it is shown.
    const struct Case {
        const char *what;
        Bytes token;
        sockaddr_in from;
        int64_t later_ms;
    } cases[] = {
        {"stale", good, caller, 11000},
        {"forged", forged, caller, 0},
        {"made under another key", other_key, caller, 0},
        {"from another port", good, iaxtest::make_addr("192.0.2.9", 40001), 0},
        {"from another address", good, iaxtest::make_addr("192.0.2.10", 40000), 0},
        {"not a token at all", Bytes(255, 0xff), caller, 0},
    };
    const struct timeval start = ManualClock::now();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the moment the good token was made. Otherwise the 11 seconds of the stale row
        // would age the later ones, and they would be refused for the wrong reason.
        ManualClock::set(start.tv_sec, start.tv_usec);
        ManualClock::advance_ms(c.later_ms);
        send_new(c.from, &c.token);
        expect_no_state();
        Answer a = only_answer(c.from);
        EXPECT_EQ(a.command, IAX_CMD_CALLTOKEN);
        EXPECT_FALSE(a.token.empty());
        // The answer must carry a new token, not the refused one sent back.
        EXPECT_NE(a.token, c.token);
    }
}

TEST_F(TokenGate, CallersWithoutTokenSupportByPolicy) {
    struct Case {
        int policy;
        bool opens;
    } cases[] = {
        {IAX_CALLTOKEN_OFF, true},
        {IAX_CALLTOKEN_OFFERED, true},
        {IAX_CALLTOKEN_REQUIRED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy);
        // The caller is the same in each row, so a call opened by the row before would spoil the
        // session count.
        fresh_library();
        iax_set_calltoken_policy(c.policy);
        send_new(caller, nullptr);
        if (c.opens) {
            EXPECT_EQ(iax::session_count(), 1);
            continue;
        }
        // Under the required policy a caller that sends no element is turned away with a REJECT,
        // not offered a token, and still leaves nothing behind.
        expect_no_state();
        Answer a = only_answer(caller);
        EXPECT_EQ(a.command, IAX_CMD_REJECT);
        const auto ies = iaxtest::read_ies(iaxtest::FrameView::parse(a.datagram.bytes).payload);
        const iaxtest::Ie *cause = iaxtest::find_ie(ies, IAX_IE_CAUSE);
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->text(), "Call token required");
    }
    // Off is today's behaviour even for a caller that announces support.
    fresh_library();
    // No policy is set after this reset, so the check covers the default as well. Under the
    // offered policy the same empty element would only have brought a token.
    const Bytes empty;
    send_new(caller, &empty);
    EXPECT_EQ(iax::session_count(), 1);
}

TEST_F(TokenGate, UnknownPoliciesAreIgnoredAndOnlyNewsAreHeldBack) {
    iax_set_calltoken_policy(IAX_CALLTOKEN_REQUIRED);
    iax_set_calltoken_policy(7);
    iax_set_calltoken_policy(-1);
    send_new(caller, nullptr);
    expect_no_state();
    // The REJECT shows that the required policy survived 7 and -1; under either of the others this
    // NEW would have opened a call.
    EXPECT_EQ(only_answer(caller).command, IAX_CMD_REJECT);
    // A malformed NEW is dropped without an answer.
    Bytes bad = iaxtest::full_frame(kCallerCallno, 0, 7, 0, 0, IAX_FRAME_IAX, IAX_CMD_NEW,
                                    {IAX_IE_CALLTOKEN, 9, 'x'});
    net->clear_sent();
    // The element claims nine bytes but only one follows. Even under the required policy this
    // brings no REJECT, as the frame is dropped before the policy gives an answer.
    net->inject(caller, bad.data(), bad.size());
    events_ = iaxtest::drain_events();
    expect_no_state();
    EXPECT_TRUE(net->sent().empty());
}

} // namespace
