// The blocking wait of the event loop on a real socket: it must work for any
// descriptor number, and it ends when the next timer is due.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iaxkit/iaxkit.h>

#include "engine/clock.h"
#include "engine/sched.h"
#include "engine/state.h"
#include "support/fake_network.h"

namespace {

using steady = std::chrono::steady_clock;

long long ms_since(steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count();
}

class SocketInbound : public ::testing::Test {
  protected:
    void SetUp() override { iax::library_reset(); }
    void TearDown() override { iax::library_reset(); }

    // Moves the library's socket to a descriptor of 1024 or more, which a
    // select() descriptor set cannot hold.
    bool move_socket_high() {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
            lim.rlim_cur = 2048;
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < 1100)
            return false;
        int fd = iax_get_fd();
        int high = fcntl(fd, F_DUPFD, 1500);
        if (high < 1024)
            return false;
        close(fd);
        iax::state().socket_fd = high;
        return true;
    }

    void send_to_library(int port, const void *bytes, size_t len) {
        int out = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(out, 0);
        sockaddr_in to = iaxtest::make_addr("127.0.0.1", static_cast<uint16_t>(port));
        ASSERT_EQ(sendto(out, bytes, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(len));
        close(out);
    }
};

TEST_F(SocketInbound, WaitWorksOnAHighDescriptor) {
    int port = iax_init(-1);
    ASSERT_GT(port, 0);
    if (!move_socket_high())
        GTEST_SKIP() << "cannot open a descriptor above 1023 here";
    // A timer far ahead bounds the wait; the datagram must end it at once.
    auto noop = [](void *, uint64_t, const timeval &) {};
    iax::sched_add_timer(nullptr, {noop, nullptr, 0}, 60000, iax::clock_now());
    const uint8_t probe[] = {0x00, 0x01, 0x02};
    send_to_library(port, probe, sizeof probe);
    auto start = steady::now();
    iax_event *e = iax_get_event(1);
    EXPECT_LT(ms_since(start), 5000);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, IAX_EV_NULL); // a short datagram: read, nothing to report
    iax_event_free(e);
}

TEST_F(SocketInbound, WaitEndsWhenTheNextTimerIsDue) {
    ASSERT_GT(iax_init(-1), 0);
    move_socket_high(); // either way
    static int runs;
    runs = 0;
    iax::sched_add_timer(nullptr, {[](void *, uint64_t, const timeval &) { ++runs; }, nullptr, 0},
                         50, iax::clock_now());
    auto start = steady::now();
    EXPECT_EQ(iax_get_event(1), nullptr); // woken by the timer: nothing read
    EXPECT_GE(ms_since(start), 40);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(iax_get_event(0), nullptr); // the next call runs it
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(iax_time_to_next_event(), -1);
}

TEST_F(SocketInbound, BlockingWithoutAStartedSocketReturnsAtOnce) {
    // Socket mode before iax_init: there is nothing to wait on.
    auto start = steady::now();
    EXPECT_EQ(iax_get_event(1), nullptr);
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_EQ(std::strncmp(iax_errstr, "Read error on network socket: ", 30), 0);
}

} // namespace
