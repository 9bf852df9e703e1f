// Sessions: creation, the session table, lookup of incoming datagrams and
// destruction.
#include "engine/session.h"

#include <type_traits>
#include <utility>

#include "engine/address.h"
#include "engine/chain_index.h"
#include "engine/dlist.h"
#include "engine/event.h"
#include "engine/client_layer.h"
#include "engine/log.h"
#include "engine/memory.h"
#include "engine/playout_index.h"
#include "engine/pointer_set.h"
#include "engine/signal_order.h"
#include "engine/retained.h"
#include "engine/sched.h"
#include "engine/state.h"
#include "engine/trunk.h"

namespace iax {
namespace {

// ---- The private part of a session record --------------------------------

// The key of an address index: an address and a peer call number.
struct index_key {
    engine_addr addr;
    int callno = 0;
};

using index_links = chain_links<iax_session>;

// The record behind every iax_session: the engine's fields first, then what
// only the table reads.
struct session_node {
    iax_session pub;
    index_links peer;     // by (peeraddr, peercallno)
    index_links transfer; // by (transfer_addr, peercallno) while a transfer runs
    session_node *newer;  // every live session, newest first
    session_node *older;
    // Sessions a peer opened with a NEW whose caller has not proven its
    // address and which the application has not taken, oldest last: the
    // ones a NEW beyond the peer-session limit may take the place of.
    session_node *unproven_newer;
    session_node *unproven_older;
    bool on_unproven_list;
};
static_assert(std::is_standard_layout_v<session_node>);

session_node *node_of(iax_session *s) {
    return reinterpret_cast<session_node *>(s);
}

// The client's part follows the node in the same block.
constexpr size_t client_part_offset(size_t align) {
    return (sizeof(session_node) + align - 1) / align * align;
}

session_node *allocate_node() {
    const size_t at = client_part_offset(kClientLayer.part_align);
    auto *block = static_cast<unsigned char *>(mem_calloc(1, at + kClientLayer.part_size));
    if (!block)
        return nullptr;
    auto *node = reinterpret_cast<session_node *>(block);
    node->pub.client = reinterpret_cast<client_session *>(block + at);
    kClientLayer.part_start(node->pub.client);
    return node;
}

// ---- The last answers ------------------------------------------------------

// A call's media asks the same two questions fifty times a second: which
// session has this peer address and call number, and is this session still
// live. The last answer to each is kept, for the exact question it was
// asked with, and forgotten on any change to what it was drawn from, so it
// never differs from what the full lookup would say.
struct lookup_memo {
    engine_addr addr{};
    int callno = -1;
    iax_session *session = nullptr; // null: nothing kept
};
lookup_memo g_peer_memo;

void forget_peer_memo() {
    g_peer_memo.session = nullptr;
}

inline iax_session *peer_memo_answer(const engine_addr &addr, int callno) {
    const lookup_memo &m = g_peer_memo;
    if (m.session && m.callno == callno && m.addr == addr)
        return m.session;
    return nullptr;
}

// ---- The address indexes ---------------------------------------------------

// What both address indexes share: the key's hash, the age of a session
// (its serial) and the memo every change of an index makes stale.
struct session_chain_traits {
    static uint64_t hash(const index_key &k) {
        return engine_addr_hash(k.addr, static_cast<uint32_t>(k.callno));
    }
    static bool newer(const iax_session *a, const iax_session *b) { return a->serial > b->serial; }
    static void changed() { forget_peer_memo(); }
};
struct by_peer_traits : session_chain_traits {
    static index_links &links(iax_session *s) { return node_of(s)->peer; }
    static bool has_key(const iax_session *s, const index_key &k) {
        return s->peercallno == k.callno && s->peeraddr == k.addr;
    }
};
struct by_transfer_traits : session_chain_traits {
    static index_links &links(iax_session *s) { return node_of(s)->transfer; }
    static bool has_key(const iax_session *s, const index_key &k) {
        return s->peercallno == k.callno && s->transfer_addr == k.addr;
    }
};

// ---- The table -------------------------------------------------------------

struct session_table {
    iax_session *by_callno[kMaxCallno + 1] = {};
    pointer_set live;
    chain_index<iax_session, index_key, by_peer_traits> by_peer;
    chain_index<iax_session, index_key, by_transfer_traits> by_transfer;
    session_node *newest = nullptr;
    session_node *unproven_newest = nullptr; // the unproven-callers list
    session_node *unproven_oldest = nullptr;
    int count = 0;
    int peer_opened = 0; // live sessions with opened_by_peer
    int peak = 0;        // the most sessions held since the room was last released
    uint64_t direct_visits = 0;
};

// Sessions held at once, since the table was last empty, after which their
// room is worth giving back: a flood of NEWs, or a burst of calls, not the
// one call at a time that would only build it again.
constexpr int kReleaseRoomAfter = 256;

session_table g_table;

index_key peer_key(const iax_session *s) {
    return index_key{s->peeraddr, s->peercallno};
}
index_key transfer_key(const iax_session *s) {
    return index_key{s->transfer_addr, s->peercallno};
}

// The free call number at or after `from` (counting on from kMaxCallno to 1), or
// 0 when every number is held.
int free_callno_from(int from) {
    if (g_table.count >= kMaxCallno)
        return 0;
    if (from < 1 || from > kMaxCallno)
        from = 1;
    for (int c = from;;) {
        if (!g_table.by_callno[c])
            return c;
        c = c == kMaxCallno ? 1 : c + 1;
    }
}

bool table_reserve() {
    const size_t n = static_cast<size_t>(g_table.count) + 1;
    return g_table.live.reserve(n) && g_table.by_peer.reserve(n) && g_table.by_transfer.reserve(n);
}

// Brings the address indexes up to date after a change of peeraddr,
// peercallno, transfer_addr or transfer_state: the operations that make
// such changes end with it.
void session_reindex(iax_session *s) {
    g_table.by_peer.place(s, peer_key(s));
    if (s->transfer_state == transfer_phase::none)
        g_table.by_transfer.remove(s);
    else
        g_table.by_transfer.place(s, transfer_key(s));
}

void table_insert(iax_session *s) {
    session_node *n = node_of(s);
    g_table.by_callno[s->callno] = s;
    g_table.live.insert(s);
    n->older = g_table.newest;
    n->newer = nullptr;
    if (g_table.newest)
        g_table.newest->newer = n;
    g_table.newest = n;
    if (++g_table.count > g_table.peak)
        g_table.peak = g_table.count;
    session_reindex(s);
}

void table_remove(iax_session *s) {
    session_node *n = node_of(s);
    g_table.by_peer.remove(s);
    g_table.by_transfer.remove(s);
    g_table.live.erase(s);
    if (detail::g_live_memo == s)
        detail::g_live_memo = nullptr;
    if (g_table.by_callno[s->callno] == s)
        g_table.by_callno[s->callno] = nullptr;
    dlist_unlink<&session_node::newer, &session_node::older>(g_table.newest, n);
    n->newer = n->older = nullptr;
    --g_table.count;
}

iax_session *session_create() {
    library_state &st = state();
    // A number a live session holds is never handed out again: the frames
    // of one call would reach the other.
    const int callno = free_callno_from(st.next_callno);
    if (callno == 0) {
        set_errstr("No call number free: all %d are in use\n", kMaxCallno);
        return nullptr;
    }
    if (!table_reserve() || !playout_reserve(static_cast<size_t>(g_table.count) + 1))
        return nullptr;
    session_node *node = allocate_node();
    if (!node)
        return nullptr;
    iax_session *s = &node->pub;
    s->callno = callno;
    s->peeraddr = engine_addr_unset();
    st.next_callno = callno + 1 > kMaxCallno ? 1 : callno + 1;
    s->rx_voice_format = -1;
    s->tx_voice_format = -1;
    s->rx_video_format = -1;
    s->last_vnak_seqno = 255;
    s->rtt_ms = 100;
    s->send_hook = current_sendto();
    s->serial = st.next_serial++;
    // A session made while the jitter buffer is off never has one: its
    // media is handed out as it comes, and it costs neither the buffer's
    // memory nor setting it up.
    if (st.jitterbuffer_enabled) {
        s->jb = jb_new();
        if (!s->jb) {
            mem_free(node);
            return nullptr;
        }
        jb_conf conf{};
        conf.jitter_cap = 0;
        conf.resync_limit = kJbResyncLimit;
        conf.max_interp_run = 0;
        conf.target_extra = st.jb_target_extra;
        jb_setconf(s->jb, &conf);
        jb_set_adaptive(s->jb, st.jb_adaptive_loss_pct);
    }
    table_insert(s);
    return s;
}

void destroy_jitter_buffer(iax_session *s) {
    empty_jitter_buffer(s);
    jb_destroy(s->jb);
    s->jb = nullptr;
}

bool transfer_match(const iax_session *s, const engine_addr &addr) {
    return s->transfer_state != transfer_phase::none && addr == s->transfer_addr;
}

// Our call number names at most one live session, so the first pass has
// one candidate.
iax_session *first_pass(const engine_addr &addr, int srccallno, int dcallno) {
    if (dcallno <= 0 || dcallno > kMaxCallno)
        return nullptr;
    iax_session *s = g_table.by_callno[dcallno];
    if (!s)
        return nullptr;
    ++g_table.direct_visits;
    if (transfer_match(s, addr))
        return s;
    if (addr == s->peeraddr) {
        // The first answer names the peer's call.
        if (s->peercallno == 0)
            session_set_peer(s, s->peeraddr, srccallno);
        if (s->peercallno == srccallno)
            return s;
        warn_peercallno_mismatch(s->peercallno, srccallno, dcallno);
    }
    return nullptr;
}

// The newest session that has the peer call number at this address, as its
// peer or as its transfer target.
iax_session *second_pass(const engine_addr &addr, int srccallno) {
    if (iax_session *s = peer_memo_answer(addr, srccallno)) {
        ++g_table.direct_visits;
        return s;
    }
    const index_key key{addr, srccallno};
    iax_session *peer = g_table.by_peer.newest(key);
    iax_session *target = g_table.by_transfer.newest(key);
    g_table.direct_visits += (peer != nullptr) + (target != nullptr);
    iax_session *answer = !peer                           ? target
                          : !target                       ? peer
                          : peer->serial > target->serial ? peer
                                                          : target;
    if (answer)
        g_peer_memo = lookup_memo{addr, srccallno, answer};
    return answer;
}

iax_session *session_for_new_peer(const engine_addr &addr, int srccallno) {
    iax_session *s = session_create();
    if (!s)
        return nullptr;
    session_set_peer(s, addr, srccallno);
    s->opened_by_peer = true;
    ++g_table.peer_opened;
    // No keep-alive yet: a NEW nobody accepted must not have the library
    // probe its (possibly forged) source every few seconds for ever. It
    // starts when the call is accepted.
    IAX_LOG("iax_find_session", "Making new session, peer callno %d, our callno %d\n", srccallno,
            s->callno);
    return s;
}

} // namespace

const iax_session *detail::g_live_memo = nullptr;

bool detail::session_in_live_set(const iax_session *s) {
    if (!g_table.live.contains(s))
        return false;
    g_live_memo = s;
    return true;
}

iax_session *session_by_callno(int callno) {
    if (callno <= 0 || callno > kMaxCallno)
        return nullptr;
    return g_table.by_callno[callno];
}

void session_restart_numbering(iax_session *s) {
    retained_cancel_all(s);
    s->oseqno = 0;
    s->unacked_seqno = 0;
    s->iseqno = 0;
    s->acked_iseqno = 0;
    s->last_vnak_seqno = 255;
    s->last_vnak_at = {};
    s->last_rx_ts = 0;
}

void session_set_peer(iax_session *s, const engine_addr &addr, int peercallno) {
    s->peeraddr = addr;
    s->peercallno = peercallno;
    session_reindex(s);
}

void session_set_transfer(iax_session *s, transfer_phase phase, const engine_addr &addr) {
    s->transfer_state = phase;
    s->transfer_addr = addr;
    session_reindex(s);
}

void session_move_to_transfer_target(iax_session *s, int peercallno) {
    const engine_addr target = s->transfer_addr;
    s->transfer_state = transfer_phase::none;
    s->transfer_addr = engine_addr{};
    session_set_peer(s, target, peercallno);
    session_restart_numbering(s);
}

int session_count() {
    return g_table.count;
}

int peer_session_count() {
    return g_table.peer_opened;
}

void session_list_unproven(iax_session *s) {
    session_node *n = node_of(s);
    if (n->on_unproven_list)
        return;
    dlist_push_front<&session_node::unproven_newer, &session_node::unproven_older>(
        g_table.unproven_newest, n);
    if (!g_table.unproven_oldest)
        g_table.unproven_oldest = n;
    n->on_unproven_list = true;
}

void session_unlist_unproven(iax_session *s) {
    session_node *n = node_of(s);
    if (!n->on_unproven_list)
        return;
    dlist_unlink<&session_node::unproven_newer, &session_node::unproven_older>(
        g_table.unproven_newest, n, &g_table.unproven_oldest);
    n->unproven_newer = n->unproven_older = nullptr;
    n->on_unproven_list = false;
}

iax_session *session_oldest_unproven() {
    return g_table.unproven_oldest ? &g_table.unproven_oldest->pub : nullptr;
}

void session_release_peer_place(iax_session *s) {
    if (!s->opened_by_peer)
        return;
    s->opened_by_peer = false;
    --g_table.peer_opened;
}

iax_session *session_newest() {
    return g_table.newest ? &g_table.newest->pub : nullptr;
}

uint64_t session_lookup_visits() {
    return g_table.direct_visits + g_table.by_peer.visits + g_table.by_transfer.visits;
}

iax_session *iax_find_session(const engine_addr &addr, int srccallno, int dcallno,
                              when_unknown unknown) {
    if (iax_session *s = first_pass(addr, srccallno, dcallno))
        return s;
    if (iax_session *s = second_pass(addr, srccallno))
        return s;
    if (dcallno == 0 && unknown == when_unknown::open_session)
        return session_for_new_peer(addr, srccallno);
    IAX_LOG("iax_find_session", "No session, peer = %d, us = %d\n", srccallno, dcallno);
    return nullptr;
}

iax_session *session_for_media(const engine_addr &addr, int srccallno) {
    if (iax_session *s = peer_memo_answer(addr, srccallno)) {
        ++g_table.direct_visits;
        return s;
    }
    return iax_find_session(addr, srccallno, 0, when_unknown::find_only);
}

void empty_jitter_buffer(iax_session *s, const struct timeval *signalling_at) {
    jb_frame frame{};
    while (jb_getall(s->jb, &frame) == JB_RESULT_OK)
        media_drop(frame.data);
    s->media_tail = nullptr;
    // The signalling that waited for that media goes on, or with it.
    signals_flush(s, signalling_at);
}

void restart_receive_timeline(iax_session *s, const struct timeval *signalling_at) {
    s->rx_origin = {};
    if (!s->jb)
        return;
    empty_jitter_buffer(s, signalling_at);
    jb_reset(s->jb);
    playout_update(s);
}

void session_hide(iax_session *s) {
    s->hidden = true;
    // Its queued events and its keep-alive: nothing of it may run any more.
    sched_drop_owned(s, nullptr, nullptr);
    empty_jitter_buffer(s);
    // A drained buffer still conceals the gaps after its last frame: out of
    // the index, it is asked for nothing more.
    playout_remove(s);
}

// The last of many sessions is gone: the indexes sized for the most ever
// held, and the blocks kept for reuse, go back to the heap. Left there, they
// pin the pages the departed sessions freed (after a flood of NEWs, some
// 4,000 sessions' worth), and the process's memory never comes back.
void release_room_when_idle() {
    if (g_table.count > 0 || g_table.peak < kReleaseRoomAfter)
        return;
    g_table.peak = 0;
    g_table.live.release();
    g_table.by_peer.release();
    g_table.by_transfer.release();
    playout_clear();
    sched_release_room();
    block_caches_clear();
}

void session_table_destroy_all() {
    while (iax_session *s = session_newest())
        session_destroy(s);
    playout_clear();
    g_table.live.release();
    g_table.by_peer.release();
    g_table.by_transfer.release();
    g_table.peak = 0;
}

} // namespace iax

void iax::session_destroy(iax_session *session) {
    if (!iax::session_is_live(session))
        return;
    // Its retained frames, queued events and keep-alive go with it: each
    // costs its own entry, not a walk of the queue.
    iax::retained_forget_session(session);
    iax::sched_drop_owned(session, nullptr, nullptr);
    iax::trunk_drop_session(session);
    iax::session_unlist_unproven(session);
    iax::table_remove(session);
    iax::playout_remove(session);
    iax::session_release_peer_place(session);
    iax::destroy_jitter_buffer(session);
    iax::kClientLayer.part_end(session->client);
    mem_free(iax::node_of(session));
    iax::release_room_when_idle();
}

extern "C" {

IAXKIT_API iax_session *iax_session_new(void) {
    return iax::session_create();
}

IAXKIT_API void iax_destroy(iax_session *session) {
    // A pointer that is no longer live names nothing of ours any more (its
    // frames and events went when it was destroyed), and its record may now
    // belong to a newer session that must not be touched. A hidden session
    // is no longer the application's.
    if (!iax::session_is_live(session) || session->hidden)
        return;
    iax::session_destroy(session);
}

IAXKIT_API void iax_session_destroy(iax_session **sessionp) {
    iax_destroy(*sessionp);
    *sessionp = nullptr;
}

IAXKIT_API struct sockaddr_in iax_get_peer_addr(iax_session *session) {
    // The old form has no room for an IPv6 address: it gets none rather
    // than a mangled one.
    if (session->peeraddr.is_v6())
        iax::set_errstr("The peer has an IPv6 address: use iax_get_peer_sockaddr\n");
    return iax::engine_addr_sockaddr_in(session->peeraddr);
}

IAXKIT_API void iax_set_private(iax_session *session, void *data) {
    session->private_data = data;
}

IAXKIT_API void *iax_get_private(iax_session *session) {
    return session->private_data;
}

IAXKIT_API uint32_t iax_session_get_capability(iax_session *session) {
    return session->capability;
}

IAXKIT_API void iax_set_sendto(iax_session *session, iax_sendto_t sendto_hook) {
    if (sendto_hook)
        session->send_hook = sendto_hook;
}

} // extern "C"
