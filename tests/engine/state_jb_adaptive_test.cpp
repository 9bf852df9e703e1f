// iax_set_jb_adaptive reaches the jitter buffers of sessions created later.
#include "core_fixture.h"
#include "jitter/buffer.h"

namespace coretest {
namespace {

using JbAdaptiveTest = CoreTest;

TEST_F(JbAdaptiveTest, SessionsCreatedAfterwardsTakeTheTarget) {
    EXPECT_EQ(s->jb->late_goal, 0); // off by default
    iax_set_jb_adaptive(0.5);
    iax_session *t = iax_session_new();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->jb->late_goal, 5000);
    EXPECT_EQ(s->jb->late_goal, 0);
    iax_set_jb_adaptive(0);
    iax_session *u = iax_session_new();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->jb->late_goal, 0);
}

} // namespace
} // namespace coretest
