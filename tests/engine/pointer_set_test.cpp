// The set of live sessions: a lookup reads a slot or two, however far apart
// the records it holds were allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/pointer_set.h"

namespace {

// Records allocated one after another sit a fixed size apart; the set must
// spread them whatever that size (the session record's among them), as
// their count grows through the set's doublings.
TEST(PointerSet, RecordsAFixedSizeApartTakeASlotOrTwoALookup) {
    const uintptr_t base = 0x7f3a12345000u;
    for (uintptr_t stride = 16; stride <= 2048; stride += 16) {
        iax::pointer_set set;
        std::vector<const void *> members;
        for (uintptr_t i = 0; i < 5000; ++i) {
            const void *p = reinterpret_cast<const void *>(base + i * stride);
            ASSERT_TRUE(set.reserve(members.size() + 1));
            set.insert(p);
            members.push_back(p);
        }
        const uint64_t before = set.probes();
        for (const void *p : members)
            ASSERT_TRUE(set.contains(p));
        const uint64_t found = set.probes() - before;
        EXPECT_LE(found, 2 * members.size()) << "stride " << stride;
        // And what it does not hold is told as quickly.
        const uint64_t missed_before = set.probes();
        for (uintptr_t i = 0; i < 5000; ++i)
            EXPECT_FALSE(set.contains(reinterpret_cast<const void *>(base + 8 + i * stride)));
        EXPECT_LE(set.probes() - missed_before, 3 * members.size()) << "stride " << stride;
        set.release();
    }
}

} // namespace
