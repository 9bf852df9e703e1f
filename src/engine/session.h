// The session record and the session table. The table is indexed (by our
// call number, by peer address and call number, by transfer address), and
// callers reach it only through the operations below.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/address.h"

struct client_session;
struct iax_sched;
namespace iax {
struct retained_outbox;
struct signal_queue;
} // namespace iax

namespace iax {
// How far a session's native transfer has come.
enum class transfer_phase : uint8_t {
    none,     // no transfer
    started,  // the endpoint took a TXREQ, or the bridge leg sent one: the
              // transfer target's frames find the session
    accepted, // the endpoint took the new peer's TXACC and told the bridge
    ready,    // the bridge leg took its peer's TXREADY
};
} // namespace iax

// The fields are ordered by when they are used: what every received media
// frame reads (the lookup's key, its stamps, its jitter buffer) in the first
// 128 bytes, then what every sent voice frame reads, then the rest. With
// thousands of sessions each frame finds its session out of cache, and the
// lines it touches are most of its cost.
struct iax_session {
    // ---- A received frame: finding the session, its stamps and buffer ----
    iax::engine_addr peeraddr;
    int peercallno;
    uint32_t last_rx_ts;
    int rx_voice_format;
    // Datagrams of ours that drew "unreachable" since the peer last sent
    // anything.
    uint8_t unreachable_strikes;
    // A peer that opened the session and has not yet proven its address (by
    // acknowledging one of our frames, or showing a call token) gets at most
    // three times the bytes it sent on the session; what would exceed that
    // is withheld. `peer_acked`: it has acknowledged something of ours.
    bool unproven;
    // Hung up or rejected by the application: the session lingers until the
    // final frame is acknowledged or expires, hidden (no events, the pointer
    // dead to the application, the call number still held).
    bool hidden;
    uint8_t playout_heap; // (the playout index's, as playout_pos below)
    jb_buffer *jb;
    // Unique for the life of the process: a record freed and allocated again
    // for a new session gets a new serial, so timers that outlive a session
    // never act on its successor.
    uint64_t serial;
    struct timeval rx_origin;
    // Signalling held behind the media queued before it, and the frame its
    // jitter buffer will play last, with that frame's queue time
    // (signal_order's own business).
    iax::signal_queue *signals;
    const void *media_tail;
    int64_t media_tail_ts;
    // The latest media stamp given to the jitter buffer, on a clock that
    // goes on past 32 bits.
    int64_t rx_media_ts;
    // Its place in the playout index (the index's own business).
    int64_t playout_due_us;
    int64_t playout_next_ms; // the buffer's next time that due time follows from

    // ---- A sent voice frame: its stamp and the way out ----
    uint32_t playout_pos;
    uint8_t playout_idle; // its last jitter-buffer call gave nothing
    iax::transfer_phase transfer_state;
    int peer_quelched;
    int callno;
    int tx_voice_format;
    uint32_t predicted_voice_ts;
    struct timeval tx_origin;
    iax_sendto_t send_hook;
    uint32_t last_tx_ts;
    int voice_prediction;
    // Entries of this call queued in its peer's trunk aggregator.
    uint32_t trunk_queued;
    // The peer's HANGUP or REJECT was accepted: nothing is sent any more
    // but acknowledgements.
    bool peer_ended;

    // ---- The rest ----
    bool peer_acked;
    uint32_t unproven_rx_bytes;
    uint32_t unproven_tx_bytes;
    // Whether the peer's "unreachable" errors have ended the session.
    bool unreachable_ended;
    // Opened by a peer's NEW: counted against the peer session limit.
    bool opened_by_peer;
    // Its IAX_EV_NEW has reached the application.
    bool announced;
    uint32_t capability;
    void *private_data;
    int rx_video_format;
    int tx_video_format;
    int rtt_ms;
    uint8_t oseqno;
    uint8_t unacked_seqno;
    uint8_t iseqno;
    uint8_t acked_iseqno;
    uint8_t last_vnak_seqno;
    // When that VNAK went: it is asked for again once a round trip has
    // passed without the gap closing.
    struct timeval last_vnak_at;
    iax::engine_addr transfer_addr;
    int transfer_peer_callno;
    uint32_t transfer_id;
    // The scheduler's entries that belong to this session (its queued
    // events, its keep-alive) and its retained frames by sequence number;
    // both are the scheduler's and the outbox's own business.
    iax_sched *sched_owned;
    iax::retained_outbox *outbox;
    uint32_t withheld_datagrams;
    uint32_t withheld_bytes;
    // Media frames refused for the bound on what the jitter buffer may hold
    // (engine/delivery.cpp); reported with the buffer's own dropped frames.
    uint32_t rx_media_over_bound;
    int unreachable_errno; // the last "unreachable" error
    // When a VNAK last had frames sent again, and the number it asked from
    // (within a round trip only a VNAK from further on draws a resend).
    uint8_t vnak_resent_from;
    struct timeval last_vnak_resend;
    // The highest timestamp a full frame (other than an echo) carried.
    uint32_t last_full_ts;
    // Trunk entries without timestamps carry no time of the call's: their
    // media time is the trunk datagram's plus this offset (engine/trunk_rx.cpp),
    // taken from the last timestamped entry, or derived from the last voice
    // full frame (its stamp, and when it arrived) at the next untimed entry.
    uint32_t trunk_offset;
    uint8_t trunk_offset_state; // 0 none, 1 to derive from the voice frame, 2 set
    uint32_t voice_frame_ts;
    struct timeval voice_frame_at;
    // The client layer's part of the record, in the same block; the engine
    // never reads it.
    client_session *client;
};
// The first two groups stay within the lines they were sized for.
static_assert(offsetof(iax_session, playout_next_ms) + sizeof(int64_t) <= 128);
static_assert(offsetof(iax_session, peer_ended) + sizeof(bool) <= 192);

namespace iax {

// A voice frame whose delay is further than this from the last one's starts
// a new timeline in a session's jitter buffer (after a few refused in a row).
inline constexpr int64_t kJbResyncLimit = 1000;

namespace detail {
extern const iax_session *g_live_memo; // the last session found live (or null)
bool session_in_live_set(const iax_session *s);
} // namespace detail

// True when `s` is a live session. Never reads *s: a pointer whose session
// was destroyed may point at freed memory. Inline: every event handed out
// asks, mostly of the session asked about last.
inline bool session_is_live(const iax_session *s) {
    return (s && s == detail::g_live_memo) || detail::session_in_live_set(s);
}
// True when `s` is live and still the session that had `serial`.
inline bool session_is_live(const iax_session *s, uint64_t serial) {
    return session_is_live(s) && s->serial == serial;
}

// What iax_find_session does when no session answers a datagram.
enum class when_unknown {
    find_only,    // nothing: null
    open_session, // with no destination call number, a new session for the peer
};

// Finds the session of an incoming datagram (or opens one, as `unknown`
// says); both call numbers already cut to 15 bits. Where several sessions
// could answer, the newest wins.
iax_session *iax_find_session(const engine_addr &addr, int srccallno, int dcallno,
                              when_unknown unknown);

// iax_find_session for a mini or video mini frame (no destination call
// number, never opens one), quickest for the session a frame came from last.
iax_session *session_for_media(const engine_addr &addr, int srccallno);

// The live session holding our call number `callno`, or null.
iax_session *session_by_callno(int callno);

// The operations that change what the lookups find a session by (its
// peer, its numbering, its transfer). Each keeps the session table's
// indexes up to date itself; nothing else writes peeraddr, peercallno,
// transfer_addr or transfer_state of a live session.

// Starts every sequence number over, as for a session that has sent and
// received nothing: oseqno, iseqno, acked_iseqno, the acknowledgement
// window (unacked_seqno) and the VNAK memory, and the received stamp that
// partial stamps are rebuilt against. Retained frames were numbered in the
// old sequence: they are cancelled.
void session_restart_numbering(iax_session *s);

// Points the session at the peer `addr` and its call number `peercallno`
// (0: not known yet).
void session_set_peer(iax_session *s, const engine_addr &addr, int peercallno);

// Sets how far the session's transfer has come and the transfer address:
// where frames on the transfer path go and, in any phase but
// transfer_phase::none, where the target's frames that find the session
// come from.
void session_set_transfer(iax_session *s, transfer_phase phase, const engine_addr &addr);

// The endpoint's move when the bridge releases it: the transfer address
// becomes the peer's address, with the call number `peercallno`, the
// transfer ends, and the numbering starts over (session_restart_numbering).
void session_move_to_transfer_target(iax_session *s, int peercallno);

// Live sessions, and the newest of them (null when there is none).
int session_count();
iax_session *session_newest();

// Sessions the lookups have examined since the library started (a count for
// complexity tests: a lookup costs the sessions it could return, never the
// table).
uint64_t session_lookup_visits();

// Live sessions that peers opened with a NEW.
int peer_session_count();

// The sessions a NEW beyond the peer-session limit may take the place of:
// opened by a caller's NEW, the caller not proven, the call not taken. A
// session joins as the newest (once; listing it again changes nothing) and
// leaves when its caller proves itself, the application takes the call, or
// it is destroyed. Each operation costs the same whatever the list holds.
void session_list_unproven(iax_session *s);
void session_unlist_unproven(iax_session *s);
iax_session *session_oldest_unproven(); // null when there is none
// The session no longer counts against the peer-session limit (it is on
// its way out); destroying it later does not count it off again.
void session_release_peer_place(iax_session *s);

// Empties the session's jitter buffer. Media is dropped, and so is
// signalling unless `signalling_at` is given: then signalling goes on to the
// application in its order through the scheduler queue, due at that time
// (dropped only when it cannot be queued). The buffer itself stays.
void empty_jitter_buffer(iax_session *s, const struct timeval *signalling_at = nullptr);

// Starts the session's receive timeline over: its jitter buffer is emptied
// as empty_jitter_buffer does and reset, and the next event starts a new
// receive clock.
void restart_receive_timeline(iax_session *s, const struct timeval *signalling_at = nullptr);

// Hides a session whose final frame the application just sent: its events
// go, nothing new reaches the application, and the record lives on until
// the final frame is acknowledged or expires.
void session_hide(iax_session *s);
// Destroys a session, hidden or not (iax_destroy ignores hidden ones: the
// application no longer owns them).
void session_destroy(iax_session *s);

// Destroys every live session (library reset).
void session_table_destroy_all();

} // namespace iax
