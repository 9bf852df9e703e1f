// The caller's side of call tokens against a server played by the test: it
// answers every first request with a CALLTOKEN, as servers that demand
// tokens do, and goes on only when the request comes back with it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/session.h"
#include "support/library_fixture.h"
#include "support/manual_clock.h"
#include "support/payload_ies.h"
#include "support/scripted_peer.h"

namespace {

using iaxtest::Bytes;
using iaxtest::find_ie;
using iaxtest::Ies;
using iaxtest::ScriptedPeer;
using iaxtest::SentFrame;

// The source number a stateless server puts into its CALLTOKEN: no call.
constexpr int kStatelessCallno = 1;

void release(std::vector<iax_event *> events) {
    iaxtest::free_events(events);
}

Bytes text_bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Tokens a server may hand out: opaque bytes, up to the 255 an element holds.
std::vector<Bytes> sample_tokens() {
    Bytes every_value_but_last(255);
    for (size_t i = 0; i < every_value_but_last.size(); ++i)
        every_value_but_last[i] = static_cast<uint8_t>(i);
    return {text_bytes("1735000000?4f3a9c0d2e"), every_value_but_last, Bytes{0xff}, Bytes(255, 0)};
}

class TokenExchange : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        net->set_routing(false);
        server_.emplace(*net, iaxtest::make_addr("192.0.2.7", 4569), 77);
        session = iax_session_new();
        ASSERT_NE(session, nullptr);
    }
    ScriptedPeer &server() { return *server_; }

    // The server's stateless answer to `request`: no call of its own, its
    // time echoed, the request acknowledged by number.
    std::vector<iax_event *> demand_token(const SentFrame &request, const Bytes &token,
                                          int scallno = kStatelessCallno) {
        Ies ies;
        ies.raw(IAX_IE_CALLTOKEN, token.data(), token.size());
        Bytes b = iaxtest::full_frame(scallno, request.view.scallno, request.view.ts, 0,
                                      (request.view.oseqno + 1) & 0xff, IAX_FRAME_IAX,
                                      IAX_CMD_CALLTOKEN, ies.bytes);
        net->inject(server().addr(), b.data(), b.size());
        return iaxtest::drain_events();
    }

    // Every first transmission of `cmd` so far.
    std::vector<SentFrame> requests(int cmd) { return server().received_iax(cmd); }

    // What the server receives after a request that demanded a token: the
    // same request again, as a new one, with the token.
    void expect_sent_again_with(int cmd, const SentFrame &first, const Bytes &token) {
        auto sent = requests(cmd);
        ASSERT_EQ(sent.size(), 2u);
        const SentFrame &again = sent[1];
        EXPECT_EQ(again.view.scallno, first.view.scallno);
        EXPECT_EQ(again.view.dcallno, 0);
        EXPECT_EQ(again.view.oseqno, 0);
        EXPECT_EQ(again.view.iseqno, 0);
        Bytes expected(first.view.payload.begin(), first.view.payload.end() - 2);
        expected.push_back(IAX_IE_CALLTOKEN);
        expected.push_back(static_cast<uint8_t>(token.size()));
        expected.insert(expected.end(), token.begin(), token.end());
        EXPECT_EQ(again.view.payload, expected) << "every element as before, with the token";
    }

    // Nothing at all went to the server since `count` datagrams.
    size_t sent_count() const { return net->sent().size(); }

    iax_session *session = nullptr;
    std::optional<ScriptedPeer> server_;
};

TEST_F(TokenExchange, CallGoesThroughWithTheTokenAsReceived) {
    for (const Bytes &token : sample_tokens()) {
        SCOPED_TRACE(token.size());
        SetUp();
        ASSERT_GT(iax_call(session, "100", "Desk", "192.0.2.7/200", "en", 0, 4, 4), 0);
        const SentFrame first = requests(IAX_CMD_NEW).at(0);
        ASSERT_EQ(iaxtest::size_of_ie(first.view.payload, IAX_IE_CALLTOKEN), 0);

        auto events = demand_token(first, token);
        EXPECT_TRUE(events.empty()) << "the application sees none of the exchange";
        release(events);
        expect_sent_again_with(IAX_CMD_NEW, first, token);
        EXPECT_TRUE(server().received_iax(IAX_CMD_ACK).empty())
            << "a stateless answer is not acked";

        // The first request is answered: only the new one is retransmitted.
        release(iaxtest::run_for(1500, 10));
        for (const SentFrame &f : server().received_iax(IAX_CMD_NEW, true)) {
            if (f.view.retransmitted) {
                EXPECT_NE(iaxtest::size_of_ie(f.view.payload, IAX_IE_CALLTOKEN), 0);
            }
        }

        server().send_iax(session->callno, IAX_CMD_ACCEPT, Ies().u32(IAX_IE_FORMAT, 4));
        events = iaxtest::run_for(200);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->kind, IAX_EV_ACCEPT);
        release(events);
        EXPECT_EQ(session->peercallno, server().callno());
        EXPECT_EQ(server().received_iax(IAX_CMD_ACK).size(), 1u) << "the ACCEPT is acked";
        TearDown();
    }
}

TEST_F(TokenExchange, RegistrationGoesThroughAndItsAnswerToTheChallengeKeepsTheToken) {
    const Bytes token = text_bytes("1735000000?00ff");
    ASSERT_GE(iax_register(session, "192.0.2.7", "alice", "pw", 60), 0);
    const SentFrame first = requests(IAX_CMD_REGREQ).at(0);
    ASSERT_EQ(iaxtest::size_of_ie(first.view.payload, IAX_IE_CALLTOKEN), 0);
    release(demand_token(first, token));
    expect_sent_again_with(IAX_CMD_REGREQ, first, token);

    server().send_iax(session->callno, IAX_CMD_REGAUTH, Ies().u16(IAX_IE_AUTHMETHODS, 1));
    release(iaxtest::drain_events());
    auto sent = requests(IAX_CMD_REGREQ);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].view.dcallno, server().callno());
    const auto answer = sent[2].ies();
    const iaxtest::Ie *carried = find_ie(answer, IAX_IE_CALLTOKEN);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->data, token);

    server().send_iax(session->callno, IAX_CMD_REGACK, Ies().u16(IAX_IE_REFRESH, 60));
    auto events = iaxtest::run_for(200);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_REGACK);
    release(events);
}

TEST_F(TokenExchange, UnregistrationGoesThrough) {
    const Bytes token = text_bytes("t");
    ASSERT_GE(iax_unregister(session, "192.0.2.7", "alice", "pw", "bye"), 0);
    const SentFrame first = requests(IAX_CMD_REGREL).at(0);
    release(demand_token(first, token));
    expect_sent_again_with(IAX_CMD_REGREL, first, token);
    server().send_iax(session->callno, IAX_CMD_REGACK);
    auto events = iaxtest::run_for(200);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_REGACK);
    release(events);
}

TEST_F(TokenExchange, ASecondTokenForTheSameRequestEndsItWithReject) {
    ASSERT_GT(iax_call(session, "100", nullptr, "192.0.2.7/200", nullptr, 0, 4, 4), 0);
    release(demand_token(requests(IAX_CMD_NEW).at(0), text_bytes("first")));
    ASSERT_EQ(requests(IAX_CMD_NEW).size(), 2u);
    auto events = demand_token(requests(IAX_CMD_NEW).at(1), text_bytes("second"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_REJECT);
    EXPECT_EQ(events[0]->session, session);
    ASSERT_NE(events[0]->ies.cause, nullptr);
    EXPECT_NE(std::string(events[0]->ies.cause).find("token"), std::string::npos)
        << events[0]->ies.cause;
    release(events); // the session ends with its REJECT
    const size_t before = sent_count();
    release(iaxtest::run_for(30000, 100));
    EXPECT_EQ(sent_count(), before) << "nothing more is sent, nothing retransmitted";
    EXPECT_EQ(requests(IAX_CMD_NEW).size(), 2u);
}

// A copy of the answer already taken (network duplication, or the answer to
// a retransmission of the first request) changes nothing; nor does a
// CALLTOKEN for a session that asked for none, or one without a token.
TEST_F(TokenExchange, CallTokensThatAnswerNoPendingRequestAreIgnored) {
    ASSERT_GT(iax_call(session, "100", nullptr, "192.0.2.7/200", nullptr, 0, 4, 4), 0);
    const SentFrame first = requests(IAX_CMD_NEW).at(0);
    auto events = demand_token(first, Bytes{});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(requests(IAX_CMD_NEW).size(), 1u) << "a CALLTOKEN without a token is no demand";

    release(demand_token(first, text_bytes("tok")));
    events = demand_token(first, text_bytes("tok"));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(requests(IAX_CMD_NEW).size(), 2u);
    EXPECT_EQ(session->peercallno, 0) << "a stateless answer names no call of the server's";

    server().send_iax(session->callno, IAX_CMD_ACCEPT, Ies().u32(IAX_IE_FORMAT, 4));
    events = iaxtest::run_for(200);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->kind, IAX_EV_ACCEPT);
    release(events);

    // In the call now: a CALLTOKEN changes nothing and is answered by nothing.
    const size_t before = sent_count();
    const uint8_t oseqno = session->oseqno, iseqno = session->iseqno;
    events = demand_token(requests(IAX_CMD_NEW).at(1), text_bytes("late"), server().callno());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sent_count(), before);
    EXPECT_EQ(session->oseqno, oseqno);
    EXPECT_EQ(session->iseqno, iseqno);
    EXPECT_EQ(session->peercallno, server().callno());
}

TEST_F(TokenExchange, TheDebugTraceShowsTheExchange) {
    iax_enable_debug();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout(); // the frame trace's default output
    ASSERT_GT(iax_call(session, "100", nullptr, "192.0.2.7/200", nullptr, 0, 4, 4), 0);
    release(demand_token(requests(IAX_CMD_NEW).at(0), text_bytes("tok")));
    const std::string log =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    iax_disable_debug();
    for (const char *want :
         {"Subclass: CALLTOKEN", "CALLTOKEN       : 3 bytes", "sending NEW again"})
        EXPECT_NE(log.find(want), std::string::npos) << want << " in:\n" << log;
}

} // namespace
