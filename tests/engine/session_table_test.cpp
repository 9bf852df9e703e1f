// The indexed session table against a plain list model, call numbers that
// are never shared while live, and the cost of a lookup.
#include <random>
#include <string>
#include <vector>

#include "engine/chain_index.h"
#include "support/same_addr.h"
#include "core_fixture.h"
#include "support/session_state.h"

namespace coretest {
namespace {

using iaxtest::make_addr;

// The two lookup passes over a plain list, newest first: what the indexed
// table must answer. `learns` is set to the session whose unknown peer call
// number the lookup fills in.
iax_session *model_find(const std::vector<iax_session *> &newest_first, const sockaddr_in &addr,
                        int src, int dst, iax_session **learns) {
    *learns = nullptr;
    auto transfer_match = [&](const iax_session *s) {
        return s->transfer_state != iax::transfer_phase::none &&
               iaxtest::same_addr(addr, s->transfer_addr);
    };
    for (iax_session *s : newest_first) {
        if (transfer_match(s) && s->callno == dst)
            return s;
        if (dst != 0 && iaxtest::same_addr(addr, s->peeraddr) && s->callno == dst) {
            if (s->peercallno == 0 || s->peercallno == src) {
                if (s->peercallno == 0)
                    *learns = s;
                return s;
            }
        }
    }
    for (iax_session *s : newest_first) {
        if (transfer_match(s) && s->peercallno == src)
            return s;
        if (iaxtest::same_addr(addr, s->peeraddr) && s->peercallno == src)
            return s;
    }
    return nullptr;
}

// The index under the table, with a hash that makes most keys collide: a
// record moved between keys of one hash, or left under its key, is found
// as a plain model finds it (the newest record of each key).
TEST(ChainIndex, PlacingRecordsAmongCollidingKeysAnswersAsTheModel) {
    struct rec {
        int key = 0;
        uint64_t serial = 0;
        iax::chain_links<rec> links;
        bool in = false;
    };
    struct traits {
        static iax::chain_links<rec> &links(rec *x) { return x->links; }
        static uint64_t hash(const int &k) { return static_cast<uint64_t>(k % 2) * 64; }
        static bool has_key(const rec *x, const int &k) { return x->key == k; }
        static bool newer(const rec *a, const rec *b) { return a->serial > b->serial; }
        static void changed() {}
    };
    iax::chain_index<rec, int, traits> index;
    std::vector<rec> recs(24);
    ASSERT_TRUE(index.reserve(recs.size()));
    for (size_t i = 0; i < recs.size(); ++i)
        recs[i].serial = i + 1;
    std::mt19937 rng(5);
    for (int step = 0; step < 5000; ++step) {
        rec &r = recs[rng() % recs.size()];
        if (r.in && rng() % 4 == 0) {
            index.remove(&r);
            r.in = false;
        } else {
            r.key = static_cast<int>(rng() % 6);
            index.place(&r, r.key);
            r.in = true;
        }
        for (int k = 0; k < 6; ++k) {
            const rec *want = nullptr;
            for (const rec &x : recs)
                if (x.in && x.key == k && (!want || x.serial > want->serial))
                    want = &x;
            ASSERT_EQ(index.newest(k), want) << "step " << step << " key " << k;
        }
    }
    index.release();
}

class SessionTable : public CoreTest {};

TEST_F(SessionTable, RandomOperationsAnswerAsTheListModel) {
    iax_destroy(s);
    s = nullptr;
    std::mt19937 rng(12);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Few addresses, ports and call numbers, so that keys collide often.
    const sockaddr_in addrs[] = {make_addr("10.0.0.1", 4569), make_addr("10.0.0.1", 4570),
                                 make_addr("10.0.0.2", 4569)};
    auto any_addr = [&] { return addrs[pick(3)]; };
    std::vector<iax_session *> model;   // newest first
    testing::internal::CaptureStderr(); // mismatch warnings
    int compared = 0;
    for (int step = 0; step < 20000; ++step) {
        const int op = pick(10);
        if (op == 0 || model.empty()) {
            iax_session *n = iax_session_new();
            ASSERT_NE(n, nullptr);
            iaxtest::aim_at_peer(n, any_addr(), pick(4));
            model.insert(model.begin(), n);
        } else if (op == 1 && model.size() > 4) {
            const size_t i = static_cast<size_t>(pick(static_cast<int>(model.size())));
            iax_destroy(model[i]);
            model.erase(model.begin() + static_cast<long>(i));
        } else if (op == 2) {
            // Any keyed field of any session changes.
            iax_session *x = model[static_cast<size_t>(pick(static_cast<int>(model.size())))];
            switch (pick(4)) {
            case 0:
                iaxtest::aim_at_peer(x, any_addr(), x->peercallno);
                break;
            case 1:
                iaxtest::aim_at_peer(x, x->peeraddr, pick(4));
                break;
            case 2:
                iaxtest::set_transfer_target(x, any_addr(), x->transfer_peer_callno, x->transfer_id,
                                             x->transfer_state);
                break;
            default:
                iaxtest::set_transfer_target(x, x->transfer_addr, x->transfer_peer_callno,
                                             x->transfer_id,
                                             static_cast<iax::transfer_phase>(pick(2)));
                break;
            }
        } else {
            const sockaddr_in from = any_addr();
            const int src = pick(4);
            int dst = 0;
            if (pick(3) != 0)
                dst = model[static_cast<size_t>(pick(static_cast<int>(model.size())))]->callno;
            iax_session *learns = nullptr;
            iax_session *expected = model_find(model, from, src, dst, &learns);
            iax_session *got = iax::iax_find_session(iax::engine_addr_of(from), src, dst,
                                                     iax::when_unknown::find_only);
            ASSERT_EQ(got, expected) << "step " << step;
            // The media path's lookup keeps its last answer: it must agree.
            if (dst == 0) {
                ASSERT_EQ(iax::session_for_media(iax::engine_addr_of(from), src), expected)
                    << "step " << step;
            }
            if (learns) {
                EXPECT_EQ(learns->peercallno, src);
            }
            ++compared;
        }
        ASSERT_EQ(iax::session_count(), static_cast<int>(model.size()));
        ASSERT_EQ(iax::session_newest(), model.front());
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(compared, 10000);
}

TEST_F(SessionTable, LiveCallNumbersAreNeverHandedOutAgain) {
    // s holds 1; a wrap from 32767 passes over every number still held.
    iax::state().next_callno = 32767;
    iax_session *last = iax_session_new();
    iax_session *two = iax_session_new();
    ASSERT_EQ(last->callno, 32767);
    ASSERT_EQ(two->callno, 2);
    iax_destroy(two);
    iax::state().next_callno = 1;
    EXPECT_EQ(iax_session_new()->callno, 2) << "a freed number comes back";
}

TEST_F(SessionTable, AllCallNumbersInUseRefusesANewSession) {
    std::vector<iax_session *> made;
    while (iax::session_count() < 32767) {
        iax_session *n = iax_session_new();
        ASSERT_NE(n, nullptr);
        made.push_back(n);
    }
    iax_errstr[0] = '\0';
    EXPECT_EQ(iax_session_new(), nullptr);
    EXPECT_STREQ(iax_errstr, "No call number free: all 32767 are in use\n");
    // A datagram that would start a call gets no session either.
    const sockaddr_in stranger = make_addr("10.9.9.9", 4569);
    EXPECT_EQ(iax::iax_find_session(iax::engine_addr_of(stranger), 77, 0,
                                    iax::when_unknown::open_session),
              nullptr);
    const int freed = made[100]->callno;
    iax_destroy(made[100]);
    iax_session *again = iax_session_new();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->callno, freed) << "the one number free";
    EXPECT_EQ(iax::session_by_callno(freed), again);
}

TEST_F(SessionTable, ALookupCostsTheSessionsItCouldReturnNotTheTable) {
    // 2,000 sessions toward one server, half of them still without the
    // server's call number: the crowded key costs nothing to the others.
    const sockaddr_in server = make_addr("10.0.0.7", 4569);
    std::vector<iax_session *> calls;
    for (int i = 0; i < 2000; ++i) {
        iax_session *n = iax_session_new();
        iaxtest::aim_at_peer(n, server, i % 2 ? 0 : 1000 + i);
        calls.push_back(n);
    }
    const uint64_t before = iax::session_lookup_visits();
    for (int i = 0; i < 2000; i += 2)
        ASSERT_EQ(iax::iax_find_session(iax::engine_addr_of(server), 1000 + i, 0,
                                        iax::when_unknown::find_only),
                  calls[static_cast<size_t>(i)]);
    for (int i = 1; i < 2000; i += 2)
        ASSERT_EQ(iax::iax_find_session(iax::engine_addr_of(server), 5000 + i,
                                        calls[static_cast<size_t>(i)]->callno,
                                        iax::when_unknown::find_only),
                  calls[static_cast<size_t>(i)]);
    const uint64_t per_lookup = (iax::session_lookup_visits() - before) / 2000;
    EXPECT_LE(per_lookup, 3u);
}

} // namespace
} // namespace coretest
