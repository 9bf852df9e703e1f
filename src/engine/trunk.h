// Trunk (meta) frames: the receive side, always on, which takes what a
// trunking peer sends; the send side, per peer address, which gathers the
// calls' voice toward that peer into one datagram a tick; and the figures
// both keep.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/address.h"

struct iax_session;

namespace iax {

// Trunk figures: the library's totals, and each trunking peer's own.
using trunk_figures = iax_trunk_stats;

struct trunk_peer; // one peer's aggregator (trunk_tx.cpp)

// The send side's library-wide part (in the state record).
struct trunk_senders {
    trunk_peer **peers = nullptr; // the aggregators, in no order
    int count = 0;
    int capacity = 0;
    int interval_ms = 20;
    int mtu = 0; // 0: the default of each peer's family
    uint64_t next_id = 1;
};

// ---- Receiving ----------------------------------------------------------

// A meta frame other than video (the first word is 0, at least 4 octets):
// each trunk entry becomes what a mini frame of its call would, and nothing
// is ever sent in reply. Anything else is dropped.
void trunk_to_events(const uint8_t *buf, int len, const engine_addr &addr,
                     const struct timeval &now);

// Adds what one trunk datagram from `from` gave to the library's totals and,
// when trunking is enabled toward that peer, to its own figures.
void trunk_count_received(const engine_addr &from, const trunk_figures &delta);

// A voice full frame of the session was accepted with timestamp `ts`: the
// reference from which the media time of untimed trunk entries follows.
void trunk_note_voice_frame(iax_session *session, uint32_t ts, const struct timeval &now);

// ---- Sending ------------------------------------------------------------

// A voice frame of `s` that would go as a mini frame, stamped `fts`, toward
// the session's peer: queued as a trunk entry when trunking is enabled
// toward that peer. Returns the octets queued (0 or more), or -1 when the
// frame is not trunked and is to go as a mini frame (no trunking toward the
// peer, a peer that has not proven its address, an entry too large for a
// datagram, memory short).
int trunk_queue_voice(iax_session *s, uint32_t fts, const void *data, int datalen,
                      const struct timeval &now);

// A full frame is about to leave for `s`, which has queued entries: they go
// first (a final frame drops them instead: the call is over).
void trunk_before_full_frame(iax_session *s, bool is_final, const struct timeval &now);

// Drops the session's queued entries (quelch, the peer's hang-up, the end
// of the session).
void trunk_drop_session(iax_session *s);

// Frees every aggregator (library reset, after the scheduler is cleared).
void trunk_release_all();

} // namespace iax
