// Trunking toward an IPv6 peer, in hook mode with functions that take IPv6
// addresses: datagrams keep to the IPv6 size (1452 octets, 20 fewer than
// IPv4's), and a trunk datagram from that peer reaches its calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include <iaxkit/iaxkit.h>

#include "engine/state.h"
#include "support/library_fixture.h"
#include "support/manual_clock.h"
#include "support/session_state.h"
#include "wire/trunk.h"

namespace {

using iaxtest::ManualClock;

// One datagram as it was handed to the send hook. `to` stays all zero when the destination is not
// the size of a sockaddr_in6, so a send to an IPv4 address fails the address check below.
struct Sent {
    std::vector<uint8_t> bytes;
    sockaddr_in6 to{};
};
// Global because the hook signatures have no context argument. Both SetUp and TearDown empty it,
// so no test sees another's datagrams.
std::vector<Sent> g_sent;

// Copies the octets, since the buffer is the caller's, and reports the full length so that the
// send counts as complete.
ssize_t capture(int, const void *buf, size_t len, int, const sockaddr *to, socklen_t tolen) {
    Sent s;
    s.bytes.assign(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + len);
    if (to && tolen == sizeof(sockaddr_in6))
        std::memcpy(&s.to, to, sizeof s.to);
    g_sent.push_back(std::move(s));
    return static_cast<ssize_t>(len);
}
// EAGAIN means no datagram is waiting, so input comes only from what a test passes in itself.
ssize_t nothing(int, void *, size_t, int, sockaddr *, socklen_t *) {
    errno = EAGAIN;
    return -1;
}

class TrunkIpv6 : public iaxtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        iax_set_networking(capture, nothing);
        ASSERT_GE(iax_init_ex(0, IAX_INIT_DUALSTACK), 0) << iax_errstr;
        // Without the jitter buffer a voice frame becomes an event at once, with no need to
        // advance the clock.
        iax_disable_jitterbuffer();
        peer.sin6_family = AF_INET6;
        peer.sin6_port = htons(4569);
        inet_pton(AF_INET6, "2001:db8::7", &peer.sin6_addr);
        engine_peer = iax::engine_addr_of(peer);
        g_sent.clear();
    }
    void TearDown() override {
        g_sent.clear();
        LibraryTest::TearDown();
    }
    const sockaddr *peer_sa() const { return reinterpret_cast<const sockaddr *>(&peer); }

    sockaddr_in6 peer{};
    iax::engine_addr engine_peer{};
};

TEST_F(TrunkIpv6, DatagramsKeepToTheIPv6SizeAndGoToThePeer) {
    // 175 octets of media make entries of 181: eight fit 1472 octets, seven 1452.
    std::vector<iax_session *> calls;
    uint8_t media[175] = {};
    for (int i = 0; i < 16; ++i) {
        iax_session *s = iax_session_new();
        ASSERT_NE(s, nullptr);
        iaxtest::aim_at_peer(s, engine_peer, 100 + i);
        // A call's first voice leaves as a full frame, so it is sent here, before trunking, and
        // cleared below.
        ASSERT_GT(iax_send_voice(s, IAX_FORMAT_ULAW, media, sizeof media, 160), 0);
        calls.push_back(s);
    }
    ASSERT_EQ(iax_trunk_enable(peer_sa(), sizeof peer, IAX_TRUNK_TIMESTAMPS), 0);
    g_sent.clear();
    ManualClock::advance_ms(20);
    // 181 is 6 octets of entry header plus 175 of media, which shows the frame was queued for the
    // trunk; a mini frame would return 4 + 175 = 179.
    for (iax_session *s : calls)
        ASSERT_EQ(iax_send_voice(s, IAX_FORMAT_ULAW, media, sizeof media, 160), 181);
    // Queued entries leave when the event loop runs after the 20 ms tick.
    ManualClock::advance_ms(20);
    while (iax_event *e = iax_get_event(0))
        iax_event_free(e);
    std::vector<size_t> entries;
    for (const Sent &d : g_sent) {
        ASSERT_LE(d.bytes.size(), 1452u);
        EXPECT_EQ(std::memcmp(&d.to.sin6_addr, &peer.sin6_addr, 16), 0);
        iax::trunk_header h;
        ASSERT_EQ(iax::read_trunk_header(d.bytes.data(), d.bytes.size(), &h),
                  iax::meta_read::trunk);
        iax::trunk_reader r(d.bytes.data() + 8, d.bytes.size() - 8, h.timestamped);
        iax::trunk_entry e;
        size_t n = 0;
        while (r.next(&e) == iax::trunk_step::entry)
            ++n;
        entries.push_back(n);
    }
    // With the 8-octet header, seven entries take 1275 octets and eight take 1456, over 1452. At
    // the IPv4 size the split would be 8 and 8.
    EXPECT_EQ(entries, (std::vector<size_t>{7, 7, 2}));
}

TEST_F(TrunkIpv6, ATrunkDatagramFromAnIPv6PeerReachesItsCalls) {
    iax_session *s = iax_session_new();
    ASSERT_NE(s, nullptr);
    iaxtest::aim_at_peer(s, engine_peer, 100);
    // Stands in for the call's first voice full frame; an entry for a call with no known format is
    // dropped.
    iaxtest::set_received_formats(s, IAX_FORMAT_ULAW, 0);
    std::vector<uint8_t> d(8 + 6 + 3);
    iax::write_trunk_header(d.data(), d.size(), {true, 5});
    const uint8_t media[3] = {7, 8, 9};
    iax::write_trunk_entry(d.data() + 8, d.size() - 8, true, {100, 40, media, sizeof media});
    // The returned event is freed uncounted, so the voice must come from the queue.
    iax_event_free(
        iax_net_process_sockaddr(d.data(), static_cast<int>(d.size()), peer_sa(), sizeof peer));
    int voice = 0;
    while (iax_event *e = iax_get_event(0)) {
        if (e->kind == IAX_EV_VOICE) {
            ++voice;
            EXPECT_EQ(e->session, s);
            EXPECT_EQ(e->datalen, 3);
        }
        iax_event_free(e);
    }
    EXPECT_EQ(voice, 1);
    EXPECT_TRUE(g_sent.empty());
}

} // namespace
