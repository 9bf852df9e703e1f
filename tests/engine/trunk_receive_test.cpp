// Trunk frames received: each entry reaches its call exactly as a mini frame
// of that call would, unknown and malformed parts are dropped without a
// reply, and untimed entries get the call's media time, not the trunk's.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/state.h"
#include "inbound_fixture.h"
#include "support/manual_clock.h"
#include "support/peer_exchange.h"
#include "wire/trunk.h"

namespace inbound_test {
namespace {

using iaxtest::ManualClock;

struct Entry {
    int callno;
    uint16_t ts; // flag 1 only
    Bytes media;
};

// A trunk datagram as a peer would build it (declared length: the media's,
// unless `declared` says otherwise for the last entry).
Bytes trunk(bool timestamped, uint32_t trunk_ts, const std::vector<Entry> &entries,
            int declared_last = -1, uint8_t flag_byte_extra = 0) {
    Bytes b(iax::kMetaHeaderSize);
    iax::write_trunk_header(b.data(), b.size(), {timestamped, trunk_ts});
    b[3] = static_cast<uint8_t>(b[3] | flag_byte_extra);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        size_t at = b.size();
        b.resize(at + iax::trunk_entry_size(timestamped, e.media.size()));
        iax::write_trunk_entry(
            b.data() + at, b.size() - at, timestamped,
            {static_cast<uint16_t>(e.callno), e.ts, e.media.data(), e.media.size()});
        if (declared_last >= 0 && i + 1 == entries.size())
            iax::put_be16(b.data() + at + (timestamped ? 0 : 2),
                          static_cast<uint16_t>(declared_last));
    }
    return b;
}

class TrunkReceive : public InboundTest {
  protected:
    void SetUp() override {
        InboundTest::SetUp();
        iax_disable_jitterbuffer();
    }
    // The peer's first voice full frame: the call's format, and its clock.
    void voice_frame(iax_session *x, uint32_t ts) {
        iaxtest::take_from_peer(x, IAX_FRAME_VOICE, IAX_FORMAT_ULAW, ts, {0});
    }
    std::vector<iax_event *> voice_events() {
        std::vector<iax_event *> out;
        for (iax_event *e : drain()) {
            if (e->kind == IAX_EV_VOICE)
                out.push_back(e);
            else
                iax_event_free(e);
        }
        return out;
    }
    const iax::trunk_figures &totals() { return iax::state().trunk; }
};

TEST_F(TrunkReceive, AnEntryIsDeliveredExactlyAsTheMiniFrameOfItsCall) {
    voice_frame(s, 0x00012340);
    const Bytes media = {1, 2, 3, 4, 5};
    // The same frame twice: once as a mini frame, once as a trunk entry.
    push(mini(0x2350, media));
    auto from_mini = voice_events();
    push(trunk(true, 777777, {{kPeerCall, 0x2350, media}}));
    auto from_trunk = voice_events();
    ASSERT_EQ(from_mini.size(), 1u);
    ASSERT_EQ(from_trunk.size(), 1u);
    const iax_event *a = from_mini[0];
    const iax_event *b = from_trunk[0];
    EXPECT_EQ(b->session, a->session);
    EXPECT_EQ(b->subclass, a->subclass);
    EXPECT_EQ(b->ts, a->ts);
    EXPECT_EQ(b->ts, 0x00012350u);
    ASSERT_EQ(b->datalen, a->datalen);
    EXPECT_EQ(std::memcmp(b->data, a->data, static_cast<size_t>(a->datalen)), 0);
    iaxtest::free_events(from_mini);
    iaxtest::free_events(from_trunk);
    EXPECT_TRUE(net->sent().empty()); // nothing is ever sent in reply
}

// Sets the R bit of the call number of the entry at `at`.
Bytes with_r_bit(Bytes b, bool timestamped) {
    b[iax::kMetaHeaderSize + (timestamped ? 2 : 0)] |= 0x80;
    return b;
}

TEST_F(TrunkReceive, MalformedAndUnknownPartsAreDroppedAndTheRestDelivered) {
    voice_frame(s, 1000);
    const Bytes m = {0xa1, 0xa1};
    std::vector<Entry> many;
    for (int i = 0; i < 300; ++i)
        many.push_back({kPeerCall, static_cast<uint16_t>(1020 + 20 * i), m});
    using counter = uint64_t iax::trunk_figures::*;
    struct Case {
        const char *what;
        Bytes datagram;
        size_t delivered;
        counter dropped; // the figure that counts what was dropped, if anything
        uint64_t drops;
    };
    const Case cases[] = {
        {"length past the end", trunk(true, 5, {{kPeerCall, 1020, m}, {kPeerCall, 1040, m}}, 50), 1,
         &iax::trunk_figures::datagrams_truncated, 1},
        {"length 0", trunk(true, 5, {{kPeerCall, 1060, {}}}), 1, nullptr, 0},
        {"a 7-octet datagram", {0, 0, 1, 1, 0, 0, 0}, 0, &iax::trunk_figures::datagrams_short, 1},
        {"meta command 2",
         {0, 0, 2, 1, 0, 0, 0, 5, 0, 2, 0, kPeerCall, 0x04, 0x30, 1, 2},
         0,
         &iax::trunk_figures::datagrams_not_trunk,
         1},
        {"flag byte 0xfe", trunk(false, 5, {{kPeerCall, 0, m}}, -1, 0xfe), 1, nullptr, 0},
        {"R set", with_r_bit(trunk(true, 5, {{kPeerCall, 1080, m}}), true), 1, nullptr, 0},
        {"unknown calls mixed with known ones",
         trunk(true, 5,
               {{101, 1, m}, {kPeerCall, 1100, m}, {0, 1, m}, {kPeerCall, 1120, m}, {102, 1, m}}),
         2, &iax::trunk_figures::entries_unknown_call, 3},
        {"300 entries", trunk(true, 5, many), 300, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const iax::trunk_figures before = totals();
        // An exact-size copy: a read past the datagram is caught by the sanitizers.
        std::vector<uint8_t> exact(c.datagram);
        EXPECT_EQ(feed(exact), nullptr);
        auto events = voice_events();
        EXPECT_EQ(events.size(), c.delivered);
        for (const iax_event *e : events) {
            EXPECT_EQ(e->session, s);
            EXPECT_EQ(e->subclass, IAX_FORMAT_ULAW);
        }
        iaxtest::free_events(events);
        EXPECT_EQ(totals().entries_received - before.entries_received, c.delivered);
        if (c.dropped) {
            EXPECT_EQ(totals().*c.dropped - before.*c.dropped, c.drops);
        }
        EXPECT_TRUE(net->sent().empty());
    }
    EXPECT_EQ(iax::session_count(), 1); // nothing a trunk frame says opens a session
}

// A datagram of N entries costs N session lookups of one candidate each,
// as N mini frames would, whatever else the table holds.
TEST_F(TrunkReceive, EachEntryCostsOneLookup) {
    std::vector<Entry> entries;
    for (int i = 0; i < 100; ++i) {
        iax_session *x = iax_session_new();
        ASSERT_NE(x, nullptr);
        iaxtest::aim_at_peer(x, peer, kPeerCall + 1 + i);
        iaxtest::set_received_formats(x, IAX_FORMAT_ULAW, 0);
        entries.push_back({kPeerCall + 1 + i, static_cast<uint16_t>(20 + i), {1, 2}});
    }
    // The same frames as mini frames, then as one trunk datagram.
    uint64_t before = iax::session_lookup_visits();
    for (const Entry &e : entries)
        push(Bytes{0, static_cast<uint8_t>(e.callno), 0, static_cast<uint8_t>(e.ts), 1, 2});
    const uint64_t as_minis = iax::session_lookup_visits() - before;
    auto events = voice_events();
    EXPECT_EQ(events.size(), entries.size());
    iaxtest::free_events(events);
    before = iax::session_lookup_visits();
    push(trunk(true, 5, entries));
    EXPECT_LE(iax::session_lookup_visits() - before, as_minis);
    EXPECT_LE(as_minis, 2 * entries.size()); // a candidate or two each, not the table
    events = voice_events();
    EXPECT_EQ(events.size(), entries.size());
    iaxtest::free_events(events);
}

TEST_F(TrunkReceive, EntriesBeforeTheCallsFirstVoiceFrameAreDroppedAsMiniFramesAre) {
    push(trunk(true, 5, {{kPeerCall, 20, {1}}}));
    EXPECT_TRUE(voice_events().empty());
    EXPECT_EQ(totals().entries_no_format, 1u);
}

TEST_F(TrunkReceive, SamePeerCallNumberAtTwoAddressesReachesEachItsOwnSession) {
    const sockaddr_in other = net->addr(2);
    iax_session *s2 = iax_session_new();
    ASSERT_NE(s2, nullptr);
    iaxtest::aim_at_peer(s2, other, kPeerCall);
    voice_frame(s, 1000);
    voice_frame(s2, 5000);
    push_from(trunk(true, 9, {{kPeerCall, 1020, {0x11}}}), peer);
    push_from(trunk(true, 9, {{kPeerCall, 5020, {0x22}}}), other);
    auto events = voice_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->session, s);
    EXPECT_EQ(events[0]->data[0], 0x11);
    EXPECT_EQ(events[0]->ts, 1020u);
    EXPECT_EQ(events[1]->session, s2);
    EXPECT_EQ(events[1]->data[0], 0x22);
    EXPECT_EQ(events[1]->ts, 5020u);
    iaxtest::free_events(events);
}

TEST_F(TrunkReceive, TimestampedEntriesAreWidenedAcrossThe16BitWrap) {
    voice_frame(s, 0x0000FFB0);
    const uint16_t low[] = {0xFFC4, 0xFFD8, 0xFFEC, 0x0000, 0x0014, 0x0028};
    std::vector<uint32_t> got;
    for (uint16_t t : low) {
        ManualClock::advance_ms(20);
        push(trunk(true, 100000, {{kPeerCall, t, {0x55}}}));
        for (iax_event *e : voice_events()) {
            got.push_back(e->ts);
            iax_event_free(e);
        }
    }
    const std::vector<uint32_t> want = {0xFFC4, 0xFFD8, 0xFFEC, 0x10000, 0x10014, 0x10028};
    EXPECT_EQ(got, want);
}

// The calls' frames in one trunk datagram a tick, as a server that trunks
// without timestamps sends them, through the jitter buffer.
class UntimedTrunk : public InboundTest {};

TEST_F(UntimedTrunk, ATrunkClockTenSecondsAheadMovesNoCallsMedia) {
    // The trunk clock reads 11000 when the call's reads 1000.
    push(frame(0, 0, IAX_FRAME_VOICE, IAX_FORMAT_ULAW, Bytes(160, 0x55), 1000));
    const iax::trunk_figures before = iax::state().trunk;
    std::vector<uint32_t> stamps;
    size_t voice = 0;
    for (int i = 1; i <= 100; ++i) {
        ManualClock::advance_ms(20);
        push(trunk(false, static_cast<uint32_t>(11000 + 20 * i),
                   {{kPeerCall, 0, Bytes(160, 0x55)}}));
        for (iax_event *e : drain()) {
            if (e->kind == IAX_EV_VOICE && e->datalen == 160) {
                ++voice;
                stamps.push_back(e->ts);
            }
            iax_event_free(e);
        }
    }
    EXPECT_EQ(iax::state().trunk.entries_received - before.entries_received, 100u);
    // Every frame played, in order, on the call's own time.
    ASSERT_GE(voice, 90u);
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GT(stamps[i], stamps[i - 1]);
    jb_info info{};
    ASSERT_EQ(jb_getinfo(s->jb, &info), JB_RESULT_OK);
    EXPECT_EQ(info.count_dropped, 0);
    EXPECT_EQ(info.count_ooo, 0);
    EXPECT_EQ(info.count_late, 0);
    EXPECT_EQ(s->last_rx_ts, 1000u + 20 * 100); // the call's clock, not the trunk's
}

} // namespace
} // namespace inbound_test
