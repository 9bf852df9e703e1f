// Frame records made by iax_frame_new: each is counted until iax_frame_free
// releases it, and a release of anything else is refused.
#pragma once

namespace iax {

// Releases every record still live and zeroes the counters (library reset).
void frames_release_all();

} // namespace iax
