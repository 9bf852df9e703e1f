#include "heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace iaxphone {
namespace {

constexpr int64_t kLookEveryMs = 1000;
// Freed since the lowest point before a trim is worth it at once: some eight
// ended calls. A trim costs a page fault for each page given back when it is
// used again, some 64 of them a second at worst, and a 1,000-call load at 100
// at once shows no difference in the answerer's CPU.
constexpr size_t kTrimAfterBytes = size_t{256} << 10;
// Anything freed since the last trim is given back after this long: the last
// few blocks freed in a page free the whole page, so a little freed late (the
// last sessions of a storm) can release far more than its own bytes.
constexpr int64_t kTrimTailAfterMs = 10000;

} // namespace

void HeapTrimmer::tick(int64_t now_ms) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    if (now_ms < next_look_ms_)
        return;
    next_look_ms_ = now_ms + kLookEveryMs;
    const size_t free_bytes = mallinfo2().fordblks;
    if (free_bytes < lowest_free_)
        lowest_free_ = free_bytes;
    const size_t freed = free_bytes - lowest_free_;
    if (freed < kTrimAfterBytes && (freed == 0 || now_ms - last_trim_ms_ < kTrimTailAfterMs))
        return;
    malloc_trim(0);
    // Trimmed pages still count as free: what is freed from here on counts.
    lowest_free_ = free_bytes;
    last_trim_ms_ = now_ms;
#else
    (void)now_ms;
#endif
}

} // namespace iaxphone
