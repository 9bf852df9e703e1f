// A whole call between two endpoints played by one library over the fake
// network: the caller on endpoint 1 dials endpoint 0, where the library
// creates the callee's session for the incoming NEW.
#include <algorithm>
#include <cstring>
#include <string>

#include "client/md5.h"
#include "engine/send.h"
#include "engine/session.h"
#include "support/frame_view.h"
#include "support/library_fixture.h"
#include "support/payload_ies.h"

using namespace iaxtest;

namespace {

class CallFlowTest : public LibraryTest {
  protected:
    void TearDown() override {
        free_events(seen);
        free_events(taken);
        LibraryTest::TearDown();
    }

    // Runs the library for `ms` and keeps every event seen.
    void pump(int64_t ms = 1000) {
        auto got = run_for(ms, 5);
        seen.insert(seen.end(), got.begin(), got.end());
    }
    // Takes the first event of `kind` for `session` out of those seen.
    iax_event *take(int kind, iax_session *session) {
        auto it = std::find_if(seen.begin(), seen.end(), [&](iax_event *e) {
            return e->kind == kind && e->session == session;
        });
        if (it == seen.end())
            return nullptr;
        iax_event *e = *it;
        seen.erase(it);
        taken.push_back(e);
        return e;
    }
    int count(int kind, iax_session *session) const {
        return int(std::count_if(seen.begin(), seen.end(), [&](iax_event *e) {
            return e->kind == kind && e->session == session;
        }));
    }
    std::vector<FrameView> sent_by(int endpoint) const {
        std::vector<FrameView> out;
        for (const Datagram &d : net->sent())
            if (d.from_endpoint == endpoint)
                out.push_back(FrameView::parse(d.bytes));
        return out;
    }

    // Dials from endpoint 1 and brings the call up to the callee's NEW.
    void place_call(const char *dial = "u7:pw@127.0.0.1:4569/200@inside") {
        caller = iax_session_new();
        ASSERT_NE(caller, nullptr);
        iax_set_sendto(caller, FakeNetwork::sender(1));
        ASSERT_GT(iax_call(caller, "100", "Desk", dial, "en", 0, 4, 4 | 2), 0) << iax_errstr;
        // Each side's jitter buffer starts its clock at the first event it
        // queues, so the callee answers early to keep the playout lag short.
        pump(100);
        for (iax_event *x : seen)
            if (x->kind == IAX_EV_NEW)
                callee = x->session;
        ASSERT_NE(callee, nullptr);
        fresh = take(IAX_EV_NEW, callee);
        ASSERT_NE(fresh, nullptr);
        EXPECT_STREQ(fresh->ies.calling_name, "Desk");
        EXPECT_EQ(fresh->ies.capability, 6u);
        EXPECT_EQ(iax_session_get_capability(callee), 6u);
    }

    // The callee demands authentication (the API has no call for the
    // answering side's AUTHREQ, so the test sends it through the send path).
    void callee_challenges(const char *user, int methods, const char *challenge) {
        iax_ie_data ied{};
        iax_ie_append_str(&ied, IAX_IE_USERNAME, user);
        iax_ie_append_short(&ied, IAX_IE_AUTHMETHODS, static_cast<unsigned>(methods));
        iax_ie_append_str(&ied, IAX_IE_CHALLENGE, challenge);
        ASSERT_GT(iax::send_reliable(callee,
                                     {IAX_FRAME_IAX, IAX_CMD_AUTHREQ, 0, iax::payload_of(ied)},
                                     ManualClock::now()),
                  0);
    }
    // Checks that the caller sent exactly one AUTHREP, carrying the MD5 RESULT
    // of `challenge` and `password` and no PASSWORD.
    void expect_md5_authrep(const char *challenge, const char *password) {
        iax::client::md5_text want;
        ASSERT_TRUE(iax::client::md5_result_text(challenge, password, want));
        int found = 0;
        for (const FrameView &v : sent_by(1))
            if (v.is_iax(IAX_CMD_AUTHREP) && !v.retransmitted) {
                ++found;
                EXPECT_EQ(text_of(v.payload, IAX_IE_MD5_RESULT), std::string(want.data()));
                EXPECT_EQ(size_of_ie(v.payload, IAX_IE_PASSWORD), -1);
            }
        EXPECT_EQ(found, 1);
    }

    std::vector<iax_event *> seen, taken;
    iax_session *caller = nullptr;
    iax_session *callee = nullptr;
    iax_event *fresh = nullptr; // the callee's IAX_EV_NEW
};

TEST_F(CallFlowTest, WholeCallWithAuthenticationMediaStatisticsAndHangup) {
    place_call();
    EXPECT_STREQ(fresh->ies.username, "u7");
    EXPECT_STREQ(fresh->ies.called_number, "200");
    EXPECT_STREQ(fresh->ies.called_context, "inside");

    // The callee challenges; the caller's library answers from the dial string.
    callee_challenges("u7", 2, "314159");
    pump(100);
    EXPECT_EQ(count(IAX_EV_AUTHREQ, caller), 0);
    expect_md5_authrep("314159", "pw");

    // Accept, ring, answer.
    ASSERT_GT(iax_accept(callee, 4), 0);
    ASSERT_GT(iax_ring_announce(callee), 0);
    pump();
    ASSERT_GT(iax_answer(callee), 0);
    pump();
    iax_event *accept = take(IAX_EV_ACCEPT, caller);
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->ies.format, 4u);
    EXPECT_NE(take(IAX_EV_RINGING, caller), nullptr);
    EXPECT_NE(take(IAX_EV_ANSWER, caller), nullptr);

    // Voice both ways for a second: a full frame, then mini frames.
    uint8_t ulaw[160];
    std::memset(ulaw, 0x7f, sizeof ulaw);
    net->clear_sent();
    for (int i = 0; i < 50; ++i) {
        ASSERT_GT(iax_send_voice(caller, 4, ulaw, 160, 160), 0);
        ASSERT_GT(iax_send_voice(callee, 4, ulaw, 160, 160), 0);
        pump(20);
    }
    pump();
    for (int endpoint : {0, 1}) {
        SCOPED_TRACE(endpoint);
        int full = 0, mini = 0;
        for (const FrameView &v : sent_by(endpoint)) {
            full += v.kind == FrameView::Full && v.type == IAX_FRAME_VOICE && !v.retransmitted;
            mini += v.kind == FrameView::Mini;
        }
        EXPECT_EQ(full, 1);
        EXPECT_EQ(mini, 49);
    }
    for (iax_session *side : {caller, callee}) {
        int voices = 0;
        for (iax_event *e : seen)
            if (e->kind == IAX_EV_VOICE && e->session == side && e->datalen == 160) {
                ++voices;
                EXPECT_EQ(e->subclass, 4);
                EXPECT_EQ(e->data[0], 0x7f);
            }
        EXPECT_GE(voices, 45) << (side == caller ? "caller" : "callee");
    }

    // Signalling from the caller.
    ASSERT_GT(iax_send_dtmf(caller, '7'), 0);
    ASSERT_GT(iax_send_text(caller, "hello"), 0);
    ASSERT_GT(iax_send_url(caller, "http://example.org/", 0), 0);
    const uint8_t png[5] = {0x89, 'P', 'N', 'G', 0};
    ASSERT_GT(iax_send_image(caller, 1, png, 5), 0);
    pump();
    iax_event *dtmf = take(IAX_EV_DTMF, callee);
    ASSERT_NE(dtmf, nullptr);
    EXPECT_EQ(dtmf->subclass, '7');
    iax_event *text = take(IAX_EV_TEXT, callee);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->datalen, 6);
    EXPECT_STREQ(reinterpret_cast<const char *>(text->data), "hello");
    iax_event *url = take(IAX_EV_URL, callee);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(url->data), size_t(url->datalen)),
              "http://example.org/");
    iax_event *image = take(IAX_EV_IMAGE, callee);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->subclass, 1);
    ASSERT_EQ(image->datalen, 5);
    EXPECT_EQ(std::memcmp(image->data, png, 5), 0);

    // The callee quelches the caller: its voice stops until unquelched.
    ASSERT_GT(iax_quelch(callee), 0);
    pump();
    EXPECT_NE(take(IAX_EV_QUELCH, caller), nullptr);
    EXPECT_EQ(iax_send_voice(caller, 4, ulaw, 160, 160), 0);
    ASSERT_GT(iax_unquelch(callee), 0);
    pump();
    EXPECT_NE(take(IAX_EV_UNQUELCH, caller), nullptr);
    EXPECT_GT(iax_send_voice(caller, 4, ulaw, 160, 160), 0);
    pump();

    // PING from the caller: the callee's library answers with its report.
    ASSERT_GT(iax_send_ping(caller), 0);
    pump();
    EXPECT_NE(take(IAX_EV_PONG, caller), nullptr);
    EXPECT_EQ(count(IAX_EV_PING, callee), 0);
    int rtt = -1;
    iax_netstat caller_local, caller_remote, callee_local, callee_remote;
    ASSERT_EQ(iax_get_netstats(caller, &rtt, &caller_local, &caller_remote), 0);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 100); // moved toward the near-zero round trip
    ASSERT_EQ(iax_get_netstats(callee, &rtt, &callee_local, &callee_remote), 0);
    EXPECT_GT(caller_remote.packets, 50);
    EXPECT_EQ(caller_remote.packets, callee_local.packets);
    EXPECT_GT(caller_local.packets, 45);

    // Lag measurement.
    ASSERT_GT(iax_lag_request(caller), 0);
    pump();
    iax_event *lag = take(IAX_EV_LAGRP, caller);
    ASSERT_NE(lag, nullptr);
    EXPECT_LT(lag->ts, 500u);
    EXPECT_EQ(count(IAX_EV_LAGRQ, callee), 0);

    // The caller hangs up; the callee learns why, and both sessions end.
    ASSERT_GT(iax_hangup(caller, "Done here"), 0);
    pump();
    iax_event *hangup = take(IAX_EV_HANGUP, callee);
    ASSERT_NE(hangup, nullptr);
    ASSERT_NE(hangup->ies.cause, nullptr);
    EXPECT_STREQ(hangup->ies.cause, "Done here");
    EXPECT_FALSE(iax::session_is_live(caller));
    EXPECT_FALSE(iax::session_is_live(callee));
}

TEST_F(CallFlowTest, ChallengeForAnotherUserIsLeftToTheApplication) {
    place_call("127.0.0.1/300");
    callee_challenges("guest", 1 | 2, "42");
    pump();
    iax_event *req = take(IAX_EV_AUTHREQ, caller);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->ies.username, "guest");
    EXPECT_EQ(req->ies.authmethods, 3);
    ASSERT_GT(iax_auth_reply(caller, "letmein", req->ies.challenge, req->ies.authmethods), 0);
    pump();
    expect_md5_authrep("42", "letmein");
}

TEST_F(CallFlowTest, CalleeRejectEndsBothSides) {
    place_call("127.0.0.1/300");
    ASSERT_GT(iax_reject(callee, "No such number"), 0);
    EXPECT_TRUE(callee->hidden); // ended for the application; the REJECT awaits its ACK
    pump();
    iax_event *rej = take(IAX_EV_REJECT, caller);
    ASSERT_NE(rej, nullptr);
    EXPECT_STREQ(rej->ies.cause, "No such number");
    EXPECT_FALSE(iax::session_is_live(caller));
}

TEST_F(CallFlowTest, CallSurvivesALossyLink) {
    LinkProfile lossy;
    lossy.loss = 0.2;
    lossy.delay_ms = 15;
    net->set_link(0, 1, lossy);
    net->set_link(1, 0, lossy);
    net->seed(7);
    place_call("127.0.0.1/300");
    ASSERT_GT(iax_accept(callee, 4), 0);
    ASSERT_GT(iax_answer(callee), 0);
    pump(3000);
    EXPECT_NE(take(IAX_EV_ACCEPT, caller), nullptr);
    EXPECT_NE(take(IAX_EV_ANSWER, caller), nullptr);
    ASSERT_GT(iax_send_dtmf(caller, '1'), 0);
    ASSERT_GT(iax_send_dtmf(caller, '2'), 0);
    pump(6000);
    iax_event *d1 = take(IAX_EV_DTMF, callee);
    iax_event *d2 = take(IAX_EV_DTMF, callee);
    ASSERT_NE(d1, nullptr);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d1->subclass, '1');
    EXPECT_EQ(d2->subclass, '2');
    EXPECT_EQ(count(IAX_EV_DTMF, callee), 0); // duplicates are not handed out
}

} // namespace
