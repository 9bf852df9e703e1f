// Frame records made by iax_frame_new: each is counted until iax_frame_free
// releases it, and a release of anything else is refused.
#pragma once
#include <memory>

#include <iaxkit/wire.h>

namespace iax {

struct frame_record_releaser {
    void operator()(iax_frame *frame) const noexcept { iax_frame_free(frame); }
};
// A record from iax_frame_new that the library made for itself.
using frame_record_ptr = std::unique_ptr<iax_frame, frame_record_releaser>;

// Releases every record still live and zeroes the counters (library reset).
void frames_release_all();
// Returns the records kept for reuse to the heap (see block_caches_clear).
void frames_cache_clear();

} // namespace iax
