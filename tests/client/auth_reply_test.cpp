// Answering, rejecting and clearing calls, and authentication.
#include <cerrno>
#include <cstring>
#include <string>

#include "client/call_fixture.h"
#include "client/md5.h"
#include "engine/sched.h"
#include "support/alloc_counter.h"
#include "engine/state.h"

using namespace iaxtest;

namespace {

// RFC 1321 test vectors.
TEST(Md5ResultText, MatchesTheReferenceDigests) {
    // The digest runs over the challenge followed directly by the password, so each RFC message is
    // cut in two: "a" and "bc" hash as "abc". Joining them the other way round would give "bca"
    // and fail the second and third rows, while the rows with an empty password would still pass.
    const struct {
        const char *challenge, *password, *hex;
    } cases[] = {
        {"", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "bc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message ", "digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "", "c3fcd3d76192e4007dfb496cca67e13b"},
    };
    for (const auto &c : cases) {
        iax::client::md5_text text;
        // An assert, so that text is not compared after a call that reports failure.
        ASSERT_TRUE(iax::client::md5_result_text(c.challenge, c.password, text));
        EXPECT_STREQ(text.data(), c.hex);
    }
}

// Plays the server's side of authentication: authreq() builds the challenge a test feeds in
// through peer_sends, and authrep() decodes what the library sent back. The session, the network
// and the peer's sequence number come from the base fixture.
class AuthTest : public ScriptedPeerTest {
  protected:
    void SetUp() override {
        ScriptedPeerTest::SetUp();
        // Has to follow the base set-up. A test that resets the library in its body must switch
        // the jitter buffer off again itself.
        iax_disable_jitterbuffer();
    }
    // A null user or challenge leaves its element out altogether, which differs from sending it
    // empty; the tests of incomplete requests depend on that. The methods are always present, as
    // 16 bits.
    Bytes authreq(const char *user, const char *challenge, int methods) {
        Ies ies;
        if (user)
            ies.str(IAX_IE_USERNAME, user);
        ies.u16(IAX_IE_AUTHMETHODS, uint16_t(methods));
        if (challenge)
            ies.str(IAX_IE_CHALLENGE, challenge);
        return ies.bytes;
    }
    // The elements of the AUTHREP last sent, as (number, text).
    std::vector<std::pair<int, std::string>> authrep() {
        // Looks at the latest frame only, so call it right after the reply under test. The check
        // does not stop the helper: with another frame there, its elements are still returned and
        // the caller's comparison runs on them.
        FrameView v = last_to_peer();
        EXPECT_TRUE(v.is_iax(IAX_CMD_AUTHREP));
        std::vector<std::pair<int, std::string>> out;
        for (const Ie &e : read_ies(v.payload))
            out.emplace_back(e.ie, e.text());
        return out;
    }
};

TEST_F(AuthTest, ReplyChoosesMd5OrPasswordByMethodBits) {
    dial();
    using Elems = std::vector<std::pair<int, std::string>>;
    // Bit 1 offers plaintext and bit 2 offers MD5. With both (3) and a challenge, MD5 wins; with
    // plaintext alone the challenge is not used, so the last two rows give the same answer with
    // and without one. The digest is that of "message " + "digest".
    const struct {
        int methods;
        const char *challenge;
        Elems want;
    } cases[] = {
        {3, "message ", {{IAX_IE_MD5_RESULT, "f96b697d7cb7938d525a2f31aaf161d0"}}},
        {2, "message ", {{IAX_IE_MD5_RESULT, "f96b697d7cb7938d525a2f31aaf161d0"}}},
        {1, "message ", {{IAX_IE_PASSWORD, "digest"}}},
        {1, nullptr, {{IAX_IE_PASSWORD, "digest"}}},
    };
    // One call answers all four rows, since a reply does not end the session or use up the
    // challenge.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.methods);
        int r = iax_auth_reply(session, "digest", c.challenge, c.methods);
        EXPECT_GT(r, 0);
        EXPECT_EQ(authrep(), c.want);
    }
}

// PASSWORD went for every challenge without the MD5 bit, RSA only (4) and
// MD5 without a challenge included. Now the secret goes in clear only where
// plaintext is offered, and never under the MD5-only policy.
TEST_F(AuthTest, ReplyRefusesWhatWouldSendTheSecretUnasked) {
    dial();
    // Why each row has no answer: 4 and 0 offer neither method; 2 without a challenge leaves
    // nothing to hash; under the MD5-only policy 1 offers only plaintext, and 3 without a
    // challenge rules out MD5 while the policy rules out the fallback to plaintext.
    const struct {
        int policy, methods;
        const char *challenge;
    } refused[] = {
        {IAX_AUTH_ALLOW_PLAINTEXT, 4, "message "}, {IAX_AUTH_ALLOW_PLAINTEXT, 2, nullptr},
        {IAX_AUTH_ALLOW_PLAINTEXT, 0, "message "}, {IAX_AUTH_MD5_ONLY, 1, "message "},
        {IAX_AUTH_MD5_ONLY, 3, nullptr},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(std::to_string(c.policy) + "/" + std::to_string(c.methods));
        iax_set_auth_policy(c.policy);
        size_t before = net->sent().size();
        // Emptied for each row, so the message found below was written by this call and is not
        // left over from the row before.
        iax_errstr[0] = '\0';
        EXPECT_EQ(iax_auth_reply(session, "digest", c.challenge, c.methods), -1);
        EXPECT_EQ(net->sent().size(), before);
        EXPECT_NE(std::strstr(iax_errstr, "authentication method"), nullptr) << iax_errstr;
    }
    // The same policy still answers an offer of both methods as long as a challenge comes with it,
    // and it does so with the digest.
    iax_set_auth_policy(IAX_AUTH_MD5_ONLY);
    EXPECT_GT(iax_auth_reply(session, "digest", "message ", 3), 0);
    EXPECT_EQ(authrep(), (std::vector<std::pair<int, std::string>>{
                             {IAX_IE_MD5_RESULT, "f96b697d7cb7938d525a2f31aaf161d0"}}));
    iax_set_auth_policy(42); // not a policy: ignored
    EXPECT_EQ(iax::state().auth_policy, IAX_AUTH_MD5_ONLY);
}

// The automatic answer hands such a challenge to the application instead.
TEST_F(AuthTest, UnanswerableChallengeReachesTheApplication) {
    // In each row the user name matches and a secret is stored, so the method and the policy alone
    // decide that the library does not answer by itself.
    const struct {
        int policy, methods;
        const char *challenge;
    } cases[] = {
        {IAX_AUTH_ALLOW_PLAINTEXT, 4, "c"},
        {IAX_AUTH_ALLOW_PLAINTEXT, 2, nullptr},
        {IAX_AUTH_MD5_ONLY, 1, "c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.policy) + "/" + std::to_string(c.methods));
        iax_set_auth_policy(c.policy);
        // Each round is a new call in the same library: the sent list is emptied so the counts
        // below cover this call only, and the scripted peer numbers its frames from 0 again.
        net->clear_sent();
        peer_oseqno = 0;
        dial("u7:s3cret@127.0.0.9");
        auto events =
            peer_sends(IAX_FRAME_IAX, IAX_CMD_AUTHREQ, authreq("u7", c.challenge, c.methods));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->kind, IAX_EV_AUTHREQ);
        EXPECT_EQ(events[0]->ies.authmethods, c.methods);
        EXPECT_EQ(count_iax_to_peer(IAX_CMD_AUTHREP), 0);
        // Searches every datagram of the round, the NEW included, so the secret may not leak
        // through any frame and not just through an AUTHREP.
        for (const auto &d : net->sent()) {
            std::string bytes(d.bytes.begin(), d.bytes.end());
            EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
        }
        free_events(events);
        // The challenge leaves the call up, waiting for the application, so the round has to end
        // it before the next dial.
        iax_destroy(session);
    }
}

// A server that demands encryption used to get a call that went nowhere:
// the call ends at once, the server hears a HANGUP, the application a
// REJECT that says why. Credentials or not, nothing is answered.
TEST_F(AuthTest, AServerDemandingEncryptionEndsTheCallClearly) {
    const char *why = "The server requires encryption, which this library does not support";
    // The element is tried with a one-octet value (1) and a two-octet value (0, 1). Both read as
    // 1, and both must end the call.
    for (int length : {1, 2}) {
        SCOPED_TRACE(length);
        net->clear_sent();
        peer_oseqno = 0;
        dial("u7:s3cret@127.0.0.9");
        Bytes req = authreq("u7", "c", 2);
        if (length == 1)
            req.insert(req.end(), {IAX_IE_ENCRYPTION, 1, 1});
        else
            req.insert(req.end(), {IAX_IE_ENCRYPTION, 2, 0, 1});
        auto events = peer_sends(IAX_FRAME_IAX, IAX_CMD_AUTHREQ, req);
        // Events of the time that follows are added to the first batch, so the count of one also
        // rules out a second event that comes late.
        auto later = run_for(100, 5);
        events.insert(events.end(), later.begin(), later.end());
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->kind, IAX_EV_REJECT);
        ASSERT_NE(events[0]->ies.cause, nullptr);
        EXPECT_STREQ(events[0]->ies.cause, why);
        // The error text ends in a newline; the cause in the event is the same sentence without
        // it.
        EXPECT_EQ(std::string(iax_errstr), std::string(why) + "\n");
        // The library has already ended this session, which is why the loop has no iax_destroy,
        // unlike the rounds where the challenge goes to the application.
        EXPECT_FALSE(iax::session_is_live(session));
        EXPECT_EQ(count_iax_to_peer(IAX_CMD_AUTHREP), 0);
        EXPECT_EQ(count_iax_to_peer(IAX_CMD_HANGUP), 1);
        free_events(events);
    }
}

TEST_F(AuthTest, ReplyWithoutPasswordFailsCleanly) {
    dial();
    size_t before = net->sent().size();
    // Method 2 with a challenge could be answered, so the missing password is the only reason for
    // the refusal.
    EXPECT_EQ(iax_auth_reply(session, nullptr, "c", 2), -1);
    EXPECT_EQ(net->sent().size(), before);
    EXPECT_STRNE(iax_errstr, "");
}

TEST_F(AuthTest, MatchingUserAndSecretAreAnsweredWithoutTheApplication) {
    // The secret is "age digest" and the challenge "mess", so the text hashed is again "message
    // digest" and the known RFC digest can be expected.
    dial("u7:age digest@127.0.0.9/200");
    auto events = peer_sends(IAX_FRAME_IAX, IAX_CMD_AUTHREQ, authreq("u7", "mess", 2));
    EXPECT_TRUE(events.empty());
    free_events(events);
    auto rep = authrep();
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0].first, IAX_IE_MD5_RESULT);
    EXPECT_EQ(rep[0].second, "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST_F(AuthTest, PlaintextMethodSendsTheSecretAsPassword) {
    dial("u7:pw@127.0.0.9");
    // Only plaintext is offered, so the stored secret goes out as it is and the challenge "c" has
    // no effect on the reply.
    release(peer_sends(IAX_FRAME_IAX, IAX_CMD_AUTHREQ, authreq("u7", "c", 1)));
    EXPECT_EQ(authrep(), (std::vector<std::pair<int, std::string>>{{IAX_IE_PASSWORD, "pw"}}));
}

// Anything but an exact match of a stored user with a secret is the
// application's decision; it answers from the event's elements.
TEST_F(AuthTest, OtherRequestsReachTheApplication) {
    // Every row offers MD5 with a challenge, a request the library could answer; only the user
    // name or the stored credentials stand in the way. The last row guards against comparing just
    // the first characters of the name.
    const struct {
        const char *dial;
        const char *user_in_request;
    } cases[] = {
        {"u7:pw@127.0.0.9", "U7"},      // differs only in case
        {"u7:pw@127.0.0.9", nullptr},   // no USERNAME in the request
        {"u7@127.0.0.9", "u7"},         // no secret stored
        {"127.0.0.9", "u7"},            // no user stored
        {"u7:pw@127.0.0.9", "u7extra"}, // longer name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dial) + " / " + (c.user_in_request ? c.user_in_request : "-"));
        net->clear_sent();
        peer_oseqno = 0;
        dial(c.dial);
        auto events =
            peer_sends(IAX_FRAME_IAX, IAX_CMD_AUTHREQ, authreq(c.user_in_request, "message ", 2));
        ASSERT_EQ(events.size(), 1u);
        iax_event *e = events[0];
        EXPECT_EQ(e->kind, IAX_EV_AUTHREQ);
        EXPECT_EQ(e->session, session);
        ASSERT_NE(e->ies.challenge, nullptr);
        EXPECT_STREQ(e->ies.challenge, "message ");
        EXPECT_EQ(e->ies.authmethods, 2);
        EXPECT_EQ(count_iax_to_peer(IAX_CMD_AUTHREP), 0);
        // The reply takes the challenge straight from the event, so the events are freed only
        // after it. The password is given here, which lets the row without a stored user be
        // answered too.
        EXPECT_GT(iax_auth_reply(session, "digest", e->ies.challenge, e->ies.authmethods), 0);
        EXPECT_EQ(authrep(), (std::vector<std::pair<int, std::string>>{
                                 {IAX_IE_MD5_RESULT, "f96b697d7cb7938d525a2f31aaf161d0"}}));
        free_events(events);
        iax_destroy(session);
    }
}

TEST_F(AuthTest, AcceptAndAnswerFrames) {
    dial();
    EXPECT_GT(iax_accept(session, 8), 0);
    FrameView accept = last_to_peer();
    EXPECT_TRUE(accept.is_iax(IAX_CMD_ACCEPT));
    // The format is the only element of an ACCEPT: one with value 8, as passed in.
    EXPECT_EQ(ie_order(accept.payload), std::vector<int>{IAX_IE_FORMAT});
    EXPECT_EQ(uint_of(accept.payload, IAX_IE_FORMAT), 8u);

    EXPECT_GT(iax_answer(session), 0);
    FrameView answer = last_to_peer();
    EXPECT_EQ(answer.type, IAX_FRAME_CONTROL);
    EXPECT_EQ(answer.subclass_byte, IAX_CONTROL_ANSWER);
    EXPECT_TRUE(answer.payload.empty());
    // Both are full frames of one call, so the ANSWER takes the sequence number right after the
    // ACCEPT's.
    EXPECT_EQ(answer.oseqno, accept.oseqno + 1);
}

// One way to end a call: the function, the command it must send, the reason passed in and the
// cause expected on the wire. A null reason gets the command's default text, while an empty one is
// sent as an empty cause.
struct FinalCase {
    int (*op)(iax_session *, const char *);
    int command;
    const char *reason;
    const char *cause;
};

TEST_F(AuthTest, RejectAndHangupSendTheirCauseOnceAndEndTheSession) {
    const FinalCase cases[] = {
        {iax_reject, IAX_CMD_REJECT, nullptr, "Unspecified"},
        {iax_reject, IAX_CMD_REJECT, "", ""},
        {iax_reject, IAX_CMD_REJECT, "Busy here", "Busy here"},
        {iax_hangup, IAX_CMD_HANGUP, nullptr, "Normal clearing"},
        {iax_hangup, IAX_CMD_HANGUP, "", ""},
        {iax_hangup, IAX_CMD_HANGUP, "Bye", "Bye"},
    };
    for (const FinalCase &c : cases) {
        SCOPED_TRACE(c.cause);
        // Every row starts from a reset library, because the last check needs a schedule with
        // nothing left from earlier calls. The clock and the network are installed again after the
        // reset and before the dial, and net is pointed at the new network.
        iax::library_reset();
        ManualClock::install();
        net = &FakeNetwork::install();
        iax_disable_jitterbuffer();
        dial();
        release(peer_sends(IAX_FRAME_IAX, IAX_CMD_ACCEPT, Ies().u32(IAX_IE_FORMAT, 4).bytes));
        EXPECT_GT(c.op(session, c.reason), 0);
        // The session can still be read here: it is marked hidden, not freed, while its final
        // frame waits for an acknowledgement.
        EXPECT_TRUE(session->hidden); // ended for the application
        FrameView v = last_to_peer();
        ASSERT_TRUE(v.is_iax(c.command));
        EXPECT_EQ(ie_order(v.payload), std::vector<int>{IAX_IE_CAUSE});
        EXPECT_EQ(text_of(v.payload, IAX_IE_CAUSE), c.cause);
        // Never acknowledged: retransmitted until it expires (call_end_test),
        // and no timeout for it.
        auto events = run_for(40000, 500);
        // count_iax_to_peer leaves retransmitted copies out, so the count stays 1 however often
        // the frame was repeated.
        EXPECT_EQ(count_iax_to_peer(c.command), 1);
        EXPECT_TRUE(events.empty());
        free_events(events);
        // With the final frame expired, nothing is scheduled any more.
        EXPECT_EQ(iax_time_to_next_event(), -1);
    }
}

TEST_F(AuthTest, HangupRemovesTheKeepaliveTimer) {
    dial();
    int timers = 0;
    // Counts the scheduled entries whose job is a timer; entries with a null timer(), such as a
    // frame awaiting its acknowledgement, add nothing. The lambda captures nothing, so the counter
    // is passed through the void pointer.
    iax::sched_visit(
        [](const iax_sched *e, void *n) { *static_cast<int *>(n) += e->job.timer() != nullptr; },
        &timers);
    EXPECT_EQ(timers, 1);
    ASSERT_GT(iax_hangup(session, nullptr), 0);
    timers = 0;
    iax::sched_visit(
        [](const iax_sched *e, void *n) { *static_cast<int *>(n) += e->job.timer() != nullptr; },
        &timers);
    EXPECT_EQ(timers, 0);
}

// A final frame kept for retransmission ends the call even when its first
// copy could not be sent; one that could not be kept ends nothing.
TEST_F(AuthTest, AFinalSendEndsTheCallOnlyWhenItsFrameIsKept) {
    dial();
    {
        // The first allocation fails, so the REJECT cannot be kept. The inner block limits the
        // failure to this one call, and the hangup below can allocate again.
        iaxtest::AllocFailer fail(1);
        EXPECT_EQ(iax_reject(session, "x"), -1);
    }
    EXPECT_STREQ(iax_errstr, "Out of memory\n");
    // The refused call is untouched, so the application can try again, as the hangup does next.
    EXPECT_TRUE(iax::session_is_live(session));
    EXPECT_FALSE(session->hidden);
    // Only the first copy fails to go out. The frame is already kept for retransmission, so hangup
    // reports success and the session ends.
    net->fail_sends(1, ENOBUFS);
    EXPECT_GT(iax_hangup(session, "x"), 0);
    EXPECT_TRUE(session->hidden);
}

TEST_F(AuthTest, AcceptWithoutACommonFormatIsRefused) {
    // The offered format must be in our capability: 0x2 & 0x4 is 0, so the call is refused; 0x6 &
    // 0x4 is 0x4, so it is accepted.
    const struct {
        uint32_t capability, offered;
        int want;
    } cases[] = {{0x2, 0x4, IAX_EV_REJECT}, {0x6, 0x4, IAX_EV_ACCEPT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capability);
        net->clear_sent();
        peer_oseqno = 0;
        dial("127.0.0.9", int(c.capability), int(c.capability));
        auto events =
            peer_sends(IAX_FRAME_IAX, IAX_CMD_ACCEPT, Ies().u32(IAX_IE_FORMAT, c.offered).bytes);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->kind, c.want);
        // A refusal informs both sides, the peer by REJECT and the application by event, and ends
        // the session. Only the accepted call is left for the test to destroy.
        if (c.want == IAX_EV_REJECT) {
            FrameView v = last_to_peer();
            ASSERT_TRUE(v.is_iax(IAX_CMD_REJECT));
            EXPECT_EQ(text_of(v.payload, IAX_IE_CAUSE), "Unable to negotiate codec");
            EXPECT_FALSE(iax::session_is_live(session));
        } else {
            EXPECT_EQ(count_iax_to_peer(IAX_CMD_REJECT), 0);
            iax_destroy(session);
        }
        free_events(events);
    }
}

TEST_F(AuthTest, PeerRejectEndsTheSession) {
    dial();
    auto events =
        peer_sends(IAX_FRAME_IAX, IAX_CMD_REJECT, Ies().str(IAX_IE_CAUSE, "No route").bytes);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_REJECT);
    ASSERT_NE(events[0]->ies.cause, nullptr);
    EXPECT_STREQ(events[0]->ies.cause, "No route");
    // The peer's REJECT ends the session without a call from the application, so the test has
    // nothing to destroy.
    EXPECT_FALSE(iax::session_is_live(session));
    free_events(events);
}

} // namespace
