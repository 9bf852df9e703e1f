// iaxphone's datagram trains over real loopback sockets: what is queued
// arrives as the same datagrams in the same order at the same addresses,
// whether it went as trains or one by one, and a train read in one call is
// handed on datagram by datagram.
#include "datagram_batch.h"

#include "../support/loopback_udp.h"

#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace iaxphone;

namespace {

struct Socket {
    int fd = -1;
    uint16_t port = 0;
    Socket() { fd = iaxtest::bound_udp(&port); }
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
    sockaddr_in addr() const { return iaxtest::loopback(port); }
};

// Datagram i: its length, and bytes that tell it from every other.
std::vector<uint8_t> payload(size_t i, size_t len) {
    std::vector<uint8_t> d(len);
    for (size_t k = 0; k < len; ++k)
        d[k] = static_cast<uint8_t>(i * 7 + k);
    if (len >= 2) {
        d[0] = static_cast<uint8_t>(i >> 8);
        d[1] = static_cast<uint8_t>(i);
    }
    return d;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Every datagram waiting on `fd`, one plain read each (with a deadline for
// the first of them to come).
std::vector<std::vector<uint8_t>> read_all(int fd) {
    std::vector<std::vector<uint8_t>> got;
    readable(fd, 2000);
    for (;;) {
        std::vector<uint8_t> buf(65536);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            break;
        buf.resize(static_cast<size_t>(n));
        got.push_back(std::move(buf));
    }
    return got;
}

struct Sent {
    size_t len;
    uint16_t port;
};

} // namespace

// Trains of one size to one address, single datagrams between them, a run
// longer than one train may be, two destinations: one flush, one system
// call (or one per datagram when the socket cannot segment), and each
// receiver gets its datagrams intact and in order.
TEST(DatagramTrains, WhatIsQueuedArrivesAsTheSameDatagramsInOrder) {
    for (bool can_segment : {true, false}) {
        SCOPED_TRACE(can_segment ? "trains" : "one by one");
        Socket from, a, b;
        ASSERT_GE(from.fd, 0);
        if (!can_segment) {
            // A socket that sends without UDP checksums cannot segment: the
            // kernel refuses the first train.
            const int on = 1;
            ASSERT_EQ(::setsockopt(from.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
        }
        const sockaddr_in to_a = a.addr(), to_b = b.addr();
        // (count, length, destination) runs, in the order they are queued.
        const struct {
            size_t count, len;
            const sockaddr_in *to;
        } runs[] = {{5, 164, &to_a},  {1, 30, &to_a},   {4, 164, &to_b}, {70, 164, &to_a},
                    {1, 1500, &to_a}, {3, 1500, &to_b}, {2, 37, &to_b}};
        SendQueue q;
        std::vector<std::vector<uint8_t>> want_a, want_b;
        size_t index = 0;
        for (const auto &r : runs)
            for (size_t k = 0; k < r.count; ++k, ++index) {
                std::vector<uint8_t> d = payload(index, r.len);
                ASSERT_TRUE(q.room(d.size()));
                q.add(d.data(), d.size(), reinterpret_cast<const sockaddr *>(r.to), sizeof *r.to);
                (r.to == &to_a ? want_a : want_b).push_back(std::move(d));
            }
        std::vector<Sent> sent;
        EXPECT_EQ(
            q.flush(from.fd,
                    [&](const SentDatagram &d) {
                        sent.push_back(Sent{
                            d.len, ntohs(reinterpret_cast<const sockaddr_in *>(d.to)->sin_port)});
                    }),
            0);
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(q.segmenting(), can_segment);
        // In order, each datagram once.
        ASSERT_EQ(sent.size(), index);
        size_t i = 0;
        for (const auto &r : runs)
            for (size_t k = 0; k < r.count; ++k, ++i) {
                EXPECT_EQ(sent[i].len, r.len) << i;
                EXPECT_EQ(sent[i].port, ntohs(r.to->sin_port)) << i;
            }
        if (can_segment) {
            EXPECT_EQ(q.send_calls(), 1u);
        }
        EXPECT_EQ(read_all(a.fd), want_a);
        EXPECT_EQ(read_all(b.fd), want_b);
    }
}

// A train read in one call (the receiver coalesces, the sender segments,
// its last segment shorter) comes out as its datagrams, each with the
// sender's address; between them the train is pending, after them the
// socket's own EAGAIN. A datagram longer than the room given is cut there,
// and the next one is whole.
TEST(DatagramTrains, ACoalescedTrainIsHandedOnDatagramByDatagram) {
    Socket from, to;
    ReceiveTrain::enable(to.fd);
    const sockaddr_in dest = to.addr();
    std::vector<uint8_t> train;
    std::vector<size_t> lens = {164, 164, 164, 164, 50};
    for (size_t i = 0; i < lens.size(); ++i) {
        std::vector<uint8_t> d = payload(i, lens[i]);
        train.insert(train.end(), d.begin(), d.end());
    }
    iovec iov{train.data(), train.size()};
    msghdr h{};
    h.msg_name = const_cast<sockaddr_in *>(&dest);
    h.msg_namelen = sizeof dest;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = 164;
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    ASSERT_EQ(::sendmsg(from.fd, &h, 0), static_cast<ssize_t>(train.size())) << strerror(errno);
    ASSERT_TRUE(readable(to.fd, 2000));

    ReceiveTrain rx;
    for (size_t i = 0; i < lens.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> buf(i == 1 ? 100 : 4096);
        sockaddr_storage src{};
        socklen_t srclen = 0;
        ssize_t n = rx.next(to.fd, buf.data(), buf.size(), src, srclen);
        std::vector<uint8_t> want = payload(i, lens[i]);
        if (i == 1)
            want.resize(100); // cut to the room given
        ASSERT_EQ(n, static_cast<ssize_t>(want.size()));
        buf.resize(static_cast<size_t>(n));
        EXPECT_EQ(buf, want);
        ASSERT_EQ(srclen, sizeof(sockaddr_in));
        EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&src)->sin_port, htons(from.port));
        EXPECT_EQ(rx.pending(), i + 1 < lens.size());
    }
    uint8_t buf[64];
    sockaddr_storage src{};
    socklen_t srclen = 0;
    errno = 0;
    EXPECT_EQ(rx.next(to.fd, buf, sizeof buf, src, srclen), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// A datagram to a closed port draws an ICMP error that the socket reports
// in place of the next send: the flush says so (for the library, which
// learns of unreachable peers from its reads) and still sends that datagram.
TEST(DatagramTrains, AnIcmpErrorReportedToASendIsPassedOnAndTheSendGoes) {
    Socket from, to;
    const int on = 1;
    ASSERT_EQ(::setsockopt(from.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    uint16_t closed_port = 0;
    {
        Socket gone;
        closed_port = gone.port;
    }
    const sockaddr_in closed = iaxtest::loopback(closed_port), dest = to.addr();
    SendQueue q;
    auto no_op = [](const SentDatagram &) {};
    const std::vector<uint8_t> d = payload(1, 20);
    q.add(d.data(), d.size(), reinterpret_cast<const sockaddr *>(&closed), sizeof closed);
    ASSERT_EQ(q.flush(from.fd, no_op), 0);
    pollfd p{from.fd, 0, 0}; // POLLERR is always reported
    ASSERT_GT(::poll(&p, 1, 2000), 0);
    ASSERT_TRUE(p.revents & POLLERR);

    size_t sent = 0;
    q.add(d.data(), d.size(), reinterpret_cast<const sockaddr *>(&dest), sizeof dest);
    EXPECT_EQ(q.flush(from.fd, [&](const SentDatagram &) { ++sent; }), ECONNREFUSED);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(read_all(to.fd), std::vector<std::vector<uint8_t>>{d});
}
