// Reliable events that pass the jitter buffer reach the application in the
// order of their sequence numbers, whatever the buffer does to their timing:
// here a call whose NEW was lost twice, so the copy that arrives is about a
// second old and the frames after it start a timeline of their own.
#include <string>
#include <vector>

#include "support/library_fixture.h"

using namespace iaxtest;

namespace {

class ReliableOrderTest : public LibraryTest {
  protected:
    void TearDown() override {
        free_events(seen);
        LibraryTest::TearDown();
    }
    void pump(int64_t ms) {
        auto got = run_for(ms, 5);
        seen.insert(seen.end(), got.begin(), got.end());
    }
    iax_session *first_session_of(int kind) const {
        for (iax_event *e : seen)
            if (e->kind == kind)
                return e->session;
        return nullptr;
    }
    // The texts `session` was handed, in the order it got them.
    std::vector<std::string> texts_of(iax_session *session) const {
        std::vector<std::string> out;
        for (iax_event *e : seen)
            if (e->kind == IAX_EV_TEXT && e->session == session)
                out.emplace_back(reinterpret_cast<const char *>(e->data));
        return out;
    }
    std::vector<iax_event *> seen;
};

TEST_F(ReliableOrderTest, TextsComeInSequenceOrderAfterALateNew) {
    iax_session *caller = iax_session_new();
    ASSERT_NE(caller, nullptr);
    iax_set_sendto(caller, FakeNetwork::sender(1));
    // The first two copies of the NEW are lost; the third, sent about a
    // second after the first, arrives.
    net->set_link(1, 0, LinkProfile{.loss = 1.0});
    ASSERT_GT(iax_call(caller, "100", "Desk", "127.0.0.1:4569/200", nullptr, 0, 4, 4), 0)
        << iax_errstr;
    pump(900);
    net->set_link(1, 0, LinkProfile{});
    pump(400);
    iax_session *callee = first_session_of(IAX_EV_NEW);
    ASSERT_NE(callee, nullptr);
    ASSERT_GE(iax_accept(callee, 4), 0) << iax_errstr;
    ASSERT_GE(iax_answer(callee), 0) << iax_errstr;
    for (int waited = 0; waited < 3000 && !first_session_of(IAX_EV_ANSWER); waited += 50)
        pump(50);
    ASSERT_NE(first_session_of(IAX_EV_ANSWER), nullptr);
    // Voice runs beside the texts, as in a call.
    const std::vector<uint8_t> voice(160, 0xff);
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
        ASSERT_GE(iax_send_voice(caller, 4, voice.data(), static_cast<int>(voice.size()), 160), 0);
        if (i % 5 == 0) {
            sent.push_back("text " + std::to_string(i / 5 + 1));
            ASSERT_GE(iax_send_text(caller, sent.back().c_str()), 0);
        }
        pump(20);
    }
    pump(1000);
    EXPECT_EQ(texts_of(callee), sent);
}

} // namespace
