// Trunk (meta) frames: the receive side, always on, which takes what a
// trunking peer sends, and the figures both sides keep.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include "engine/address.h"

struct iax_session;

namespace iax {

// Trunk figures: the library's totals, and each trunking peer's own.
struct trunk_figures {
    uint64_t datagrams_received = 0;   // meta trunk frames taken in
    uint64_t entries_received = 0;     // entries delivered to their calls
    uint64_t entries_unknown_call = 0; // dropped: no call of that number from that peer
    uint64_t entries_no_format = 0;    // dropped: the call has had no voice full frame yet
    uint64_t entries_no_memory = 0;    // dropped: no event could be made
    uint64_t datagrams_truncated = 0;  // an entry ran past the end (those before it kept)
    uint64_t datagrams_short = 0;      // dropped: shorter than a meta header
    uint64_t datagrams_not_trunk = 0;  // dropped: a meta command other than trunk
};

// A meta frame other than video (the first word is 0, at least 4 octets):
// each trunk entry becomes what a mini frame of its call would, and nothing
// is ever sent in reply. Anything else is dropped.
void trunk_to_events(const uint8_t *buf, int len, const engine_addr &addr,
                     const struct timeval &now);

// A voice full frame of the session was accepted with timestamp `ts`: the
// reference from which the media time of untimed trunk entries follows.
void trunk_note_voice_frame(iax_session *session, uint32_t ts, const struct timeval &now);

} // namespace iax
