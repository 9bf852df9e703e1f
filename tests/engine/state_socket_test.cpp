// iax_init on real UDP ports. Serialised with every other test that binds
// ports; 4569 may still be taken by another program, so the in-use fallback
// is accepted wherever the preferred port is asked for.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/state.h"
#include "support/fake_network.h"

namespace {

class SocketInit : public ::testing::Test {
  protected:
    void SetUp() override { iax::library_reset(); }
    void TearDown() override {
        iax::library_reset();
        if (blocker_ >= 0)
            close(blocker_);
    }

    // Binds a socket of our own to `port`; false when someone has it already.
    bool occupy(int port) {
        blocker_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = iaxtest::make_addr("0.0.0.0", static_cast<uint16_t>(port));
        return bind(blocker_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }

    static int bound_port(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Runs iax_init(port) with debugging on; the debug output lands in `log`.
    int init(int port) {
        iax_enable_debug();
        testing::internal::CaptureStderr();
        int res = iax_init(port);
        log = testing::internal::GetCapturedStderr();
        return res;
    }

    static constexpr const char *kInUse =
        "Unable to bind to preferred port - port is in use. Trying to bind to a free one";
    int blocker_ = -1;
    std::string log;
};

TEST_F(SocketInit, PortZeroMeans4569) {
    int port = init(0);
    ASSERT_GT(port, 0) << iax_errstr;
    EXPECT_EQ(bound_port(iax_get_fd()), port);
    if (log.find(kInUse) == std::string::npos) {
        EXPECT_EQ(port, 4569);
    }
    EXPECT_NE(log.find("Started on port " + std::to_string(port) + "\n"), std::string::npos);
    int flags = fcntl(iax_get_fd(), F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    int rcv = 0;
    socklen_t len = sizeof rcv;
    getsockopt(iax_get_fd(), SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    EXPECT_GE(rcv, 131072);
}

TEST_F(SocketInit, NegativePortTakesAnyFreePort) {
    int port = init(-1);
    ASSERT_GT(port, 0);
    EXPECT_EQ(bound_port(iax_get_fd()), port);
    EXPECT_EQ(log.find(kInUse), std::string::npos);
}

TEST_F(SocketInit, LargePortUsesItsLow16Bits) {
    int port = init(70000);
    ASSERT_GT(port, 0);
    if (log.find(kInUse) == std::string::npos) {
        EXPECT_EQ(port, 4464);
    }
}

TEST_F(SocketInit, PortInUseFallsBackToAFreeOne) {
    // Either this test holds 4569 now or another program already does:
    // both ways the library must fall back to a free port.
    if (!occupy(4569) && errno != EADDRINUSE)
        GTEST_SKIP() << "cannot bind a UDP socket here";
    int port = init(0);
    ASSERT_GT(port, 0);
    EXPECT_NE(port, 4569);
    EXPECT_NE(log.find(std::string("in iax_init: ") + kInUse), std::string::npos) << log;
}

TEST_F(SocketInit, SecondStartOnlySaysAlreadyInitialized) {
    int port = init(-1);
    ASSERT_GT(port, 0);
    int fd = iax_get_fd();
    int callno = iax::state().next_callno;
    EXPECT_EQ(init(-1), 0);
    EXPECT_NE(log.find("Already initialized."), std::string::npos);
    EXPECT_EQ(iax_get_fd(), fd);
    EXPECT_EQ(iax::state().next_callno, callno);
}

TEST_F(SocketInit, NothingOnStderrWhileDebuggingIsOff) {
    testing::internal::CaptureStderr();
    ASSERT_GT(iax_init(-1), 0);
    EXPECT_EQ(iax_init(-1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
