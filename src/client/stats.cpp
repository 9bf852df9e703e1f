// Network statistics and keep-alive: receiver reports in PONG, the
// round-trip estimate, and the PING that keeps every call probed.
#include "client/stats.h"

#include <algorithm>

#include "engine/clock.h"
#include "client/inbound.h"
#include "client/session_part.h"
#include "engine/sched.h"
#include "engine/send.h"
#include "engine/session.h"

namespace iax::client {

namespace {

void keepalive_fired(void *arg, uint64_t serial, const struct timeval &now) {
    auto *session = static_cast<iax_session *>(arg);
    // The record may have been freed and reused by a later session: only the
    // session the timer was made for is probed.
    if (!session_is_live(session, serial))
        return;
    send_reliable(session, {IAX_FRAME_IAX, IAX_CMD_PING}, now);
    part(session).keepalive_scheduled = schedule_keepalive(session, kKeepaliveIntervalMs, now);
}

bool is_keepalive(const iax_sched *entry, void *) {
    const sched_timer *timer = entry->job.timer();
    return timer && timer->fn == keepalive_fired;
}

} // namespace

iax_netstat local_report(iax_session *session) {
    jb_info info{};
    if (session->jb)
        jb_getinfo(session->jb, &info);
    iax_netstat r{};
    r.jitter = static_cast<int32_t>(info.jitter);
    r.loss_percent = static_cast<int32_t>(info.loss_rate / 1000);
    r.loss_count = static_cast<int32_t>(info.count_lost);
    r.packets = info.count_in ? static_cast<int32_t>(info.count_in) : 1;
    r.delay = static_cast<int32_t>(static_cast<uint32_t>(info.current_offset) -
                                   static_cast<uint32_t>(info.min_delay));
    // Frames refused for the bound on what the buffer may hold count as
    // dropped by it.
    r.dropped = static_cast<int32_t>(info.count_dropped + session->rx_media_over_bound);
    r.ooo = static_cast<int32_t>(info.count_ooo);
    return r;
}

uint32_t pack_rr_loss(int32_t loss_percent, int32_t loss_count) {
    return (static_cast<uint32_t>(loss_percent) << 24) |
           (static_cast<uint32_t>(loss_count) & 0xffffffu);
}

iax_netstat report_from_ies(const iax_ies &ies) {
    iax_netstat r{};
    r.jitter = static_cast<int32_t>(ies.rr_jitter);
    r.loss_percent = static_cast<int32_t>(ies.rr_loss >> 24);
    r.loss_count = static_cast<int32_t>(ies.rr_loss & 0xffffffu);
    r.packets = static_cast<int32_t>(ies.rr_pkts);
    r.delay = ies.rr_delay;
    r.dropped = static_cast<int32_t>(ies.rr_dropped);
    r.ooo = static_cast<int32_t>(ies.rr_ooo);
    return r;
}

int send_pong_report(iax_session *session, uint32_t ts, const struct timeval &now) {
    const iax_netstat r = local_report(session);
    iax_ie_data ied{};
    iax_ie_append_int(&ied, IAX_IE_RR_JITTER, static_cast<uint32_t>(r.jitter));
    iax_ie_append_int(&ied, IAX_IE_RR_LOSS, pack_rr_loss(r.loss_percent, r.loss_count));
    iax_ie_append_int(&ied, IAX_IE_RR_PKTS, static_cast<uint32_t>(r.packets));
    iax_ie_append_short(&ied, IAX_IE_RR_DELAY, static_cast<unsigned short>(r.delay));
    iax_ie_append_int(&ied, IAX_IE_RR_DROPPED, static_cast<uint32_t>(r.dropped));
    iax_ie_append_int(&ied, IAX_IE_RR_OOO, static_cast<uint32_t>(r.ooo));
    return send_reliable(session, {IAX_FRAME_IAX, IAX_CMD_PONG, ts, payload_of(ied)}, now);
}

int smoothed_rtt(int rtt_ms, uint32_t now_ts, uint32_t echoed_ts) {
    // The echo of our own PING stamp: now - echo is the round trip. A stamp
    // further in our future than the estimate can absorb, or absurdly old,
    // only comes from a confused or hostile peer; it must neither turn the
    // estimate into nonsense nor let 2 x rtt overflow in the send path.
    const int64_t sum = 2 * static_cast<int64_t>(rtt_ms) + static_cast<int32_t>(now_ts - echoed_ts);
    if (sum < 0)
        return rtt_ms;
    return static_cast<int>(std::min<int64_t>(sum / 3, kMaxRttMs));
}

void on_pong(iax_session *session, const iax_event *event, const struct timeval &now) {
    const uint32_t now_ts = calc_outgoing_timestamp(session, 0, nullptr, now);
    session->rtt_ms = smoothed_rtt(session->rtt_ms, now_ts, event->ts);
    part(session).peer_report = report_from_ies(event->ies);
}

bool schedule_keepalive(iax_session *session, int ms, const struct timeval &now) {
    // The entry belongs to the session: it leaves the queue with it.
    return sched_add_timer(session, {keepalive_fired, session, session->serial}, ms, now) !=
           nullptr;
}

void cancel_keepalive(iax_session *session) {
    sched_drop_owned(session, is_keepalive, nullptr);
}

} // namespace iax::client

using namespace iax;
using namespace iax::client;

extern "C" IAXKIT_API int iax_get_netstats(iax_session *session, int *rtt, iax_netstat *local,
                                           iax_netstat *remote) {
    if (!session_is_live(session) || session->hidden)
        return -1;
    *rtt = session->rtt_ms;
    *remote = part(session).peer_report;
    *local = local_report(session);
    return 0;
}
