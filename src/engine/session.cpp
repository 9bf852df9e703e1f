// Sessions: creation, the session table, lookup of incoming datagrams and
// destruction.
#include "engine/session.h"

#include <cstdlib>
#include <openssl/crypto.h>

#include "engine/event.h"
#include "engine/handlers.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/sched.h"
#include "engine/state.h"

namespace iax {
namespace {

constexpr int kKeepaliveFirstMs = 2000;
constexpr int64_t kJbResyncLimit = 1000;

void table_insert(iax_session *s) {
    s->next = state().session_list;
    state().session_list = s;
}

// Unlinks `s`; false when it is not in the table.
bool table_remove(iax_session *s) {
    for (iax_session **link = &state().session_list; *link; link = &(*link)->next) {
        if (*link == s) {
            *link = s->next;
            s->next = nullptr;
            return true;
        }
    }
    return false;
}

iax_session *session_create() {
    auto *s = static_cast<iax_session *>(std::calloc(1, sizeof(iax_session)));
    if (!s)
        return nullptr;
    library_state &st = state();
    s->callno = st.next_callno;
    st.next_callno = st.next_callno + 1 >= 32768 ? 1 : st.next_callno + 1;
    s->rx_voice_format = -1;
    s->tx_voice_format = -1;
    s->rx_video_format = -1;
    s->last_vnak_seqno = 255;
    s->rtt_ms = 100;
    s->keepalive_id = -1;
    s->send_hook = current_sendto();
    s->serial = st.next_serial++;
    s->jb = jb_new();
    if (!s->jb) {
        std::free(s);
        return nullptr;
    }
    jb_conf conf{};
    conf.jitter_cap = 0;
    conf.resync_limit = kJbResyncLimit;
    conf.max_interp_run = 0;
    conf.target_extra = st.jb_target_extra;
    jb_setconf(s->jb, &conf);
    table_insert(s);
    return s;
}

void drain_jitter_buffer(iax_session *s) {
    jb_frame frame{};
    while (jb_getall(s->jb, &frame) == JB_RESULT_OK)
        event_release(static_cast<iax_event *>(frame.data));
    jb_destroy(s->jb);
    s->jb = nullptr;
}

bool transfer_match(const iax_session *s, const struct sockaddr_in &addr) {
    return s->transfer_state != 0 && same_addr(addr, s->transfer_addr);
}

iax_session *first_pass(const struct sockaddr_in &addr, int srccallno, int dcallno) {
    for (iax_session *s = state().session_list; s; s = s->next) {
        if (transfer_match(s, addr) && s->callno == dcallno)
            return s;
        if (dcallno != 0 && same_addr(addr, s->peeraddr) && s->callno == dcallno) {
            if (s->peercallno == 0)
                s->peercallno = srccallno;
            if (s->peercallno == srccallno)
                return s;
            warn_peercallno_mismatch(s->peercallno, srccallno, dcallno);
        }
    }
    return nullptr;
}

iax_session *second_pass(const struct sockaddr_in &addr, int srccallno) {
    for (iax_session *s = state().session_list; s; s = s->next) {
        if (transfer_match(s, addr) && s->peercallno == srccallno)
            return s;
        if (same_addr(addr, s->peeraddr) && s->peercallno == srccallno)
            return s;
    }
    return nullptr;
}

iax_session *session_for_new_peer(const struct sockaddr_in &addr, int srccallno,
                                  const struct timeval &now) {
    iax_session *s = session_create();
    if (!s)
        return nullptr;
    s->peercallno = srccallno;
    s->peeraddr.sin_family = AF_INET;
    s->peeraddr.sin_port = addr.sin_port;
    s->peeraddr.sin_addr = addr.sin_addr;
    s->keepalive_id = client::schedule_keepalive(s, kKeepaliveFirstMs, now);
    IAX_LOG("iax_find_session", "Making new session, peer callno %d, our callno %d\n", srccallno,
            s->callno);
    return s;
}

} // namespace

bool session_is_live(const iax_session *s) {
    if (!s)
        return false;
    for (const iax_session *cur = state().session_list; cur; cur = cur->next)
        if (cur == s)
            return true;
    return false;
}

bool session_is_live(const iax_session *s, uint64_t serial) {
    return session_is_live(s) && s->serial == serial;
}

iax_session *session_table_head() {
    return state().session_list;
}
iax_session *session_table_next(const iax_session *s) {
    return s->next;
}

iax_session *iax_find_session(const struct sockaddr_in *addr, int srccallno, int dcallno,
                              int may_create, const struct timeval &now) {
    if (iax_session *s = first_pass(*addr, srccallno, dcallno))
        return s;
    if (iax_session *s = second_pass(*addr, srccallno))
        return s;
    if (dcallno == 0 && may_create)
        return session_for_new_peer(*addr, srccallno, now);
    IAX_LOG("iax_find_session", "No session, peer = %d, us = %d\n", srccallno, dcallno);
    return nullptr;
}

void session_table_destroy_all() {
    while (iax_session *s = state().session_list)
        iax_destroy(s);
}

} // namespace iax

extern "C" {

IAXKIT_API iax_session *iax_session_new(void) {
    return iax::session_create();
}

IAXKIT_API void iax_destroy(iax_session *session) {
    // A pointer that is no longer live names nothing of ours any more (its
    // frames and events went when it was destroyed), and its record may now
    // belong to a newer session that must not be touched.
    if (!iax::session_is_live(session))
        return;
    // Frames of the session stay queued but only get freed when due; its
    // queued events go at once, since they would name a dead session.
    iax::retained_forget_session(session);
    iax::sched_remove_if(
        [session](const iax_sched *e) { return e->event && e->event->session == session; });
    iax::table_remove(session);
    iax::drain_jitter_buffer(session);
    // The record goes back to the allocator: no secret may stay readable in it.
    OPENSSL_cleanse(session->secret, sizeof session->secret);
    std::free(session);
}

IAXKIT_API void iax_session_destroy(iax_session **sessionp) {
    iax_destroy(*sessionp);
    *sessionp = nullptr;
}

IAXKIT_API struct sockaddr_in iax_get_peer_addr(iax_session *session) {
    return session->peeraddr;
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
