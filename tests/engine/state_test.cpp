// Library state, iax_init's failure table, the switches and the debug log.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "core_fixture.h"
#include "engine/sched.h"
#include "engine/log.h"

namespace coretest {
namespace {

// Checks the library-wide state: the start call number, the switches, the networking hooks, the
// debug log, the error text and the outcome of iax_init. Tests on this fixture run in hook mode
// with the session `s` already made, so iax_init opens no socket. Those on InitFailureTest start
// from a bare library_reset instead, which selects socket mode, and swap single entries of
// iax::socket_ops() for functions that fail. All of this state is shared by the whole process, so
// a test has to begin from a reset or it would inherit switches and replaced calls from the one
// before.
class StateTest : public CoreTest {};

TEST_F(StateTest, HookModeReturnsItsArgumentAndRerandomisesEveryTime) {
    for (int port : {1234, 0, -1, 70000}) {
        // 40000 lies above the 32767 checked below, so an iax_init that left the number alone
        // would be noticed.
        iax::state().next_callno = 40000; // out of range on purpose
        EXPECT_EQ(iax_init(port), port);
        EXPECT_GE(iax::state().next_callno, 1);
        EXPECT_LE(iax::state().next_callno, 32767);
        // In hook mode no descriptor exists, which is also why -1 and 70000 come back unchanged as
        // "ports".
        EXPECT_EQ(iax_get_fd(), -1);
    }
}

// Until the application seeds rand itself, call numbers come from the
// operating system: rand seeded with whole seconds gave two processes
// started in the same second the same call numbers.
uint32_t g_os_value = 0;
// Counts requests to the system source; a count that stands still proves that rand was used
// instead.
int g_os_calls = 0;
// Hands out at most the four bytes of g_os_value but reports the full length, so the caller never
// sees a short read.
ssize_t fixed_random(void *buf, size_t len, unsigned) {
    ++g_os_calls;
    std::memcpy(buf, &g_os_value, len < sizeof g_os_value ? len : sizeof g_os_value);
    return static_cast<ssize_t>(len);
}

TEST_F(StateTest, RandomStartComesFromTheSystemUnlessTheApplicationSeeds) {
    iax::socket_ops().random_bytes = fixed_random;
    g_os_calls = 0;
    // The top bit is dropped and the remaining 31 bits are scaled to 1..32767. Raw 0 gives 1;
    // 0xC0000000 becomes 0x40000000, half the range, so 16383.5 is cut to 16383 and gives 16384;
    // 0x7fffffff gives 32766 + 1 = 32767, never 32768.
    for (uint32_t raw : {0u, 0x80000000u | 0x40000000u, 0x7fffffffu}) {
        g_os_value = raw;
        iax_init(1);
        double r = raw & 0x7fffffffu;
        EXPECT_EQ(iax::state().next_callno, static_cast<int>(r / 2147483648.0 * 32767) + 1);
    }
    EXPECT_EQ(iax_random(), int(g_os_value & 0x7fffffffu)); // transfer ids too
    // Three starts in the loop and one iax_random.
    EXPECT_EQ(g_os_calls, 4);

    // Seeded by the application: rand, seeded with the time, as before.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::time_t before = std::time(nullptr);
        iax_seed_random();
        iax_init(1);
        int got = iax::state().next_callno;
        // Seeding again with the same second replays the sequence, so this rand() repeats the draw
        // iax_init made. It matches only if that was the first draw after iax_seed_random.
        std::srand(static_cast<unsigned>(before));
        int expected = static_cast<int>(std::rand() / 2147483648.0 * 32767) + 1;
        // Read last, so that it covers the whole attempt: if the second is still the same, the
        // library was seeded with `before` too.
        if (std::time(nullptr) != before)
            continue; // the second changed in between; try again
        EXPECT_EQ(got, expected);
        EXPECT_EQ(g_os_calls, 4);
        return;
    }
}

// The real source: starts drawn one after another are not all the same, as
// they were for processes started within one second.
TEST_F(StateTest, SystemRandomStartsDiffer) {
    int first = 0;
    bool differ = false;
    // One differing draw is enough. Eight equal ones from a working source would need the same one
    // of 32767 numbers seven more times.
    for (int i = 0; i < 8 && !differ; ++i) {
        iax_init(1);
        if (i == 0)
            first = iax::state().next_callno;
        else
            differ = iax::state().next_callno != first;
        EXPECT_GE(iax::state().next_callno, 1);
        EXPECT_LE(iax::state().next_callno, 32767);
    }
    EXPECT_TRUE(differ);
}

TEST_F(StateTest, NullHooksKeepThePreviousOnes) {
    iax_recvfrom_t recv_before = iax::current_recvfrom();
    // Each hook is judged by itself: the send hook is replaced while the null leaves the receive
    // hook in place.
    iax_set_networking(discard_send, nullptr);
    EXPECT_EQ(iax::current_sendto(), discard_send);
    EXPECT_EQ(iax::current_recvfrom(), recv_before);
    iax_set_networking(nullptr, nullptr);
    EXPECT_EQ(iax::current_sendto(), discard_send);
    EXPECT_TRUE(iax::hook_mode());
}

TEST_F(StateTest, SwitchesAndRandom) {
    iax_enable_debug();
    EXPECT_EQ(iax::state().debug, 1);
    iax_disable_debug();
    EXPECT_EQ(iax::state().debug, 0);
    iax_disable_jitterbuffer();
    EXPECT_EQ(iax::state().jitterbuffer_enabled, 0);
    iax_enable_jitterbuffer();
    EXPECT_EQ(iax::state().jitterbuffer_enabled, 1);
    // A negative value is stored as given, not raised to zero.
    iax_set_jb_target_extra(-5);
    EXPECT_EQ(iax::state().jb_target_extra, -5);
    EXPECT_GE(iax_random(), 0);
}

TEST_F(StateTest, DebugLogIsTwoWritesOnlyWhileEnabled) {
    testing::internal::CaptureStderr();
    IAX_LOG("quiet_op", "nothing %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    iax_enable_debug();
    testing::internal::CaptureStderr();
    // The percent sign sits in an argument and must come out untouched, which would fail if the
    // finished text were used as a format again. No newline is added either; a line ends only
    // where its format says so.
    iax::iax_log("iax", 42, "some_op", "value %s", "100%");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "iax line 42 in some_op: value 100%");
}

// An installed sink gets each debug line whole and stderr gets nothing; a
// line too long for the sink's buffer is cut, not overrun; null restores
// stderr.
namespace {
std::string g_sunk;
// The bar marks the end of each call, so g_sunk shows where lines were divided as well as what
// they said.
void sink_line(const char *line) {
    g_sunk += line;
    g_sunk += '|';
}
} // namespace

TEST_F(StateTest, DebugLogSinkTakesWholeLines) {
    iax_enable_debug();
    g_sunk.clear();
    iax::log_install(sink_line);
    testing::internal::CaptureStderr();
    iax::iax_log("iax", 7, "op", "a=%d\n", 5);
    const std::string long_text(3 * iax::kLogLineMax, 'y');
    iax::iax_log("iax", 8, "op", "%s", long_text.c_str());
    // The sink is process-wide, so it is taken out before the checks.
    iax::log_install(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The prefix counts towards the limit and one byte is kept for the terminating zero. The
    // prefix has 18 characters, which leaves kLogLineMax - 19 of the y's.
    const std::string cut =
        "iax line 8 in op: " +
        std::string(iax::kLogLineMax - 1 - std::strlen("iax line 8 in op: "), 'y');
    EXPECT_EQ(g_sunk, "iax line 7 in op: a=5\n|" + cut + "|");
    testing::internal::CaptureStderr();
    iax::iax_log("iax", 9, "op", "back\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "iax line 9 in op: back\n");
}

TEST_F(StateTest, ErrstrIsCutSafely) {
    std::string long_text(400, 'x');
    iax::set_errstr("%s", long_text.c_str());
    // Of 400 characters the first 255 stay, and the text is still terminated.
    EXPECT_EQ(std::string(iax_errstr), std::string(255, 'x'));
}

TEST_F(StateTest, ResetRestoresEverything) {
    iax_enable_debug();
    iax_disable_jitterbuffer();
    iax::set_errstr("old");
    // Gives the reset a session with traffic behind it to clear away, not just switches.
    iax::send_reliable(s, {IAX_FRAME_IAX, IAX_CMD_PING}, now());
    iax::library_reset();
    EXPECT_EQ(iax::state().debug, 0);
    EXPECT_EQ(iax::state().jitterbuffer_enabled, 1);
    EXPECT_EQ(iax::session_count(), 0);
    EXPECT_EQ(iax::sched_size(), 0u);
    EXPECT_EQ(iax::state().next_callno, 1);
    EXPECT_FALSE(iax::hook_mode());
    EXPECT_STREQ(iax_errstr, "");
    // The reset ended the session this pointed to, so the fixture must not use it again.
    s = nullptr;
}

// ---- iax_init in socket mode, with failures injected into its socket calls --

class InitFailureTest : public ::testing::Test {
  protected:
    // Besides clearing state, the reset puts the real socket calls back and removes hooks, so
    // iax_init goes down the socket path.
    void SetUp() override { iax::library_reset(); }
    void TearDown() override { iax::library_reset(); }
    static int closes;
    // Still closes the descriptor, so that counting does not leak the real sockets opened here.
    static int count_close(int fd) {
        ++closes;
        return ::close(fd);
    }
};
int InitFailureTest::closes = 0;

int fail_open(int, int, int) {
    errno = EMFILE;
    return -1;
}
// Any error other than EADDRINUSE ends the start at once, without a try at a free port.
int fail_bind(int, const sockaddr *, socklen_t) {
    errno = EACCES;
    return -1;
}
// Refuses the preferred port and the fallback alike, so the second attempt fails too.
int in_use_bind(int, const sockaddr *, socklen_t) {
    errno = EADDRINUSE;
    return -1;
}
// Claims success without binding, which lets the start reach the later steps without taking a
// port.
int fake_bind(int, const sockaddr *, socklen_t) {
    return 0;
}
int fail_getsockname(int, sockaddr *, socklen_t *) {
    errno = EBADF;
    return -1;
}
int fail_get_flags(int) {
    return -1;
}
int fail_set_flags(int, int) {
    return -1;
}
int fail_setsockopt(int, int, int, const void *, socklen_t) {
    return -1;
}

// Each row breaks one step and states what must be left behind: the error text, the debug line if
// there is one, and whether a socket had to be closed.
TEST_F(InitFailureTest, EveryFailingStepLeavesItsTextAndCanBeRetried) {
    struct Row {
        const char *name;
        void (*inject)(iax::socket_calls &);
        const char *errstr;
        const char *log; // null: no debug line
        bool closed;
    } rows[] = {
        {"socket", [](iax::socket_calls &c) { c.open = fail_open; },
         "Unable to allocate UDP socket\n", "Unable to allocate UDP socket\n", false},
        {"bind", [](iax::socket_calls &c) { c.bind = fail_bind; }, "Unable to bind UDP socket\n",
         nullptr, true},
        {"bind twice", [](iax::socket_calls &c) { c.bind = in_use_bind; },
         "Unable to bind UDP socket\n",
         "Unable to bind to preferred port - port is in use. Trying to bind to a free one", true},
        {"getsockname",
         [](iax::socket_calls &c) {
             c.bind = fake_bind;
             c.getsockname = fail_getsockname;
         },
         "Unable to determine bound port number.", "Unable to figure out what I'm bound to.", true},
        {"get flags",
         [](iax::socket_calls &c) {
             c.bind = fake_bind;
             c.get_flags = fail_get_flags;
         },
         "Unable to retrieve socket flags.", "Unable to retrieve socket flags.", true},
        {"set flags",
         [](iax::socket_calls &c) {
             c.bind = fake_bind;
             c.set_flags = fail_set_flags;
         },
         "Unable to set non-blocking mode.", "Unable to set non-blocking mode.", true},
    };
    for (const Row &r : rows) {
        // Without this the failure injected by the previous row would still be in force. It has to
        // come before the injection, which it would otherwise undo.
        iax::library_reset();
        r.inject(iax::socket_ops());
        iax::socket_ops().close = count_close;
        closes = 0;
        iax_enable_debug();
        testing::internal::CaptureStderr();
        EXPECT_EQ(iax_init(-1), -1) << r.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(iax_errstr, r.errstr) << r.name;
        if (r.log) {
            EXPECT_NE(err.find(std::string("in iax_init: ") + r.log), std::string::npos)
                << r.name << ": " << err;
        } else {
            // A plain bind failure reports through iax_errstr alone, even with debugging on.
            EXPECT_EQ(err, "") << r.name;
        }
        EXPECT_EQ(iax_get_fd(), -1) << r.name;
        // A socket that was opened is closed exactly once, also after two bind attempts; when
        // opening failed there is nothing to close.
        EXPECT_EQ(closes, r.closed ? 1 : 0) << r.name;

        // Debug off: the same failure writes nothing at all.
        iax_disable_debug();
        testing::internal::CaptureStderr();
        // There is no reset since the first failure, so -1 here also shows that a failed start
        // does not count as initialised; that would return 0.
        EXPECT_EQ(iax_init(-1), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.name;
    }
    // A failed start can be retried once the cause is gone.
    iax::library_reset();
    iax::socket_ops().bind = fail_bind;
    EXPECT_EQ(iax_init(-1), -1);
    // Only the cause is removed, with no reset, so the retry runs on whatever the failed start
    // left.
    iax::socket_ops().bind = ::bind;
    int port = iax_init(-1);
    EXPECT_GT(port, 0);
    EXPECT_GE(iax_get_fd(), 0);
}

TEST_F(InitFailureTest, RefusedBufferSizesOnlyWarn) {
    iax::socket_ops().setsockopt = fail_setsockopt;
    iax_enable_debug();
    testing::internal::CaptureStderr();
    int port = iax_init(-1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(port, 0);
    EXPECT_GE(iax_get_fd(), 0);
    // iax_errstr keeps just the last message, and the receive buffer is tried before the send
    // buffer. The debug log is where both warnings can be seen.
    EXPECT_STREQ(iax_errstr, "Unable to set send buffer size.");
    EXPECT_NE(err.find("Unable to set receive buffer size."), std::string::npos);
    EXPECT_NE(err.find("Unable to set send buffer size."), std::string::npos);
    EXPECT_NE(err.find("Started on port " + std::to_string(port) + "\n"), std::string::npos);
}

TEST_F(InitFailureTest, OnlyASendHookKeepsSocketMode) {
    iax_set_networking(discard_send, nullptr);
    EXPECT_FALSE(iax::hook_mode());
    // Makes the mode visible: hook mode would return 1234 without opening anything, while socket
    // mode runs into this failure.
    iax::socket_ops().open = fail_open;
    EXPECT_EQ(iax_init(1234), -1) << "socket mode tries to open a socket";
}

} // namespace
} // namespace coretest
