// The one send operation: timestamps, the choice of frame form, the headers,
// transmission, the retained copy of reliable frames and its retransmission.
#include "engine/send.h"

#include <cstddef>
#include <cstring>
#include <sys/socket.h>

#include "engine/clock.h"
#include "engine/event.h"
#include "engine/log.h"
#include "engine/retained.h"
#include "engine/sched.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/frame.h"

namespace iax {
namespace {

constexpr size_t kFullHeader = IAX_FULL_HEADER_SIZE;
constexpr size_t kMiniHeader = IAX_MINI_HEADER_SIZE;
constexpr size_t kVideoHeader = IAX_VIDEO_HEADER_SIZE;
constexpr int kMaxRetries = 10;
constexpr int kMinRetryMs = 10;
constexpr int kMaxRetryMs = 4000;
constexpr int kMaxTransferRetryMs = 1000;
constexpr int kBorrowWindowMs = 240;
constexpr int kClockBoundStepMs = 3;
constexpr size_t kWorkAreaBytes = 32 * 1024;

int32_t signed_diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

bool within_borrow_window(uint32_t a, uint32_t b) {
    int32_t d = signed_diff(a, b);
    return d >= -kBorrowWindowMs && d <= kBorrowWindowMs;
}

// Moves the session clock by `delta_us`, keeping the microseconds in range.
void shift_origin(struct timeval &origin, long long delta_us) {
    long long usec = static_cast<long long>(origin.tv_usec) + delta_us;
    long long carry = usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        --carry;
    }
    origin.tv_sec += carry;
    origin.tv_usec = usec;
}

uint32_t voice_timestamp(iax_session *s, uint32_t ms, int samples) {
    int step = samples / 8;
    if (step <= 0) {
        // No duration to round to or predict with: keep the clock time.
        if (ms == 0)
            ms = 1;
        s->last_tx_ts = ms;
        return ms;
    }
    int32_t off = signed_diff(ms, s->predicted_voice_ts);
    if (s->voice_prediction && off >= -kBorrowWindowMs && off <= kBorrowWindowMs) {
        shift_origin(s->tx_origin, static_cast<long long>(off / 10) * 1000);
        if (s->predicted_voice_ts != 0)
            ms = s->predicted_voice_ts;
    } else if (ms % static_cast<uint32_t>(step) != 0) {
        ms += step - ms % static_cast<uint32_t>(step);
    }
    // A stamp of 0 cannot be sent: the first voice on a fresh clock starts
    // one frame duration in instead of being lost.
    if (ms == 0)
        ms = static_cast<uint32_t>(step);
    s->voice_prediction = 1;
    s->last_tx_ts = ms;
    s->predicted_voice_ts = ms + step;
    return ms;
}

struct alignas(std::max_align_t) work_area {
    unsigned char bytes[kWorkAreaBytes];
};

// A frame record for a frame sent once: in the work area when it fits,
// otherwise an allocated record, so that no payload is ever refused for its
// size. `*allocated` tells the caller to release it.
iax_frame *once_record(work_area &area, int datalen, bool *allocated) {
    *allocated = false;
    if (sizeof(iax_frame) + static_cast<size_t>(datalen) <= sizeof area.bytes) {
        auto *f = reinterpret_cast<iax_frame *>(area.bytes);
        std::memset(f, 0, sizeof(iax_frame));
        f->io_kind = IAX_DIRECTION_OUT;
        return f;
    }
    *allocated = true;
    return iax_frame_new(IAX_DIRECTION_OUT, datalen);
}

void release_record(iax_frame *f, bool allocated) {
    if (allocated)
        iax_frame_free(f);
}

int full_subclass_byte(int frametype, int subclass) {
    if (frametype != IAX_FRAME_VIDEO)
        return compress_subclass(subclass);
    uint8_t byte = 0;
    if (!try_compress_subclass(subclass, frametype, &byte)) {
        IAX_LOG("compress_subclass", "Can't compress subclass %d\n", subclass & ~1);
        return 0;
    }
    return byte;
}

int send_mini(work_area &area, iax_session *s, const iax_frame_desc *desc, uint32_t fts,
              int via_transfer, int is_final, bool video) {
    bool allocated;
    iax_frame *f = once_record(area, desc->datalen, &allocated);
    if (!f) {
        set_errstr("Out of memory\n");
        return -1;
    }
    iax_frame_wrap(f, desc);
    f->ts = fts;
    f->via_transfer = via_transfer;
    f->is_final = is_final;
    f->session = s;
    f->callno = static_cast<uint16_t>(s->callno);
    f->oseqno = -1;
    f->iseqno = -1;
    f->retries_left = -1;
    const uint16_t callno = static_cast<uint16_t>(s->callno & IAX_CALLNO_MASK);
    if (video) {
        uint8_t *h = f->payload - kVideoHeader;
        video_header_fields v;
        v.callno = static_cast<uint16_t>(callno | IAX_FLAG_VIDEO);
        v.ts = static_cast<uint16_t>(((desc->subclass & 1) ? IAX_FLAG_MARKER : 0) | (fts & 0x7fff));
        write_video_header(h, kVideoHeader, v);
        f->data = h;
        f->datalen = desc->datalen + static_cast<int>(kVideoHeader);
    } else {
        uint8_t *h = f->payload - kMiniHeader;
        mini_header_fields m;
        m.callno = callno;
        m.ts = static_cast<uint16_t>(fts & 0xffff);
        write_mini_header(h, kMiniHeader, m);
        f->data = h;
        f->datalen = desc->datalen + static_cast<int>(kMiniHeader);
    }
    int res = transmit_frame(f);
    release_record(f, allocated);
    return res;
}

void put_full_header(iax_session *s, iax_frame *f, int frametype, int subclass) {
    uint8_t *h = f->payload - kFullHeader;
    int dcall = (f->via_transfer ? s->transfer_peer_callno : s->peercallno) & IAX_CALLNO_MASK;
    f->dcallno = static_cast<uint16_t>(dcall);
    full_header_fields fields;
    fields.scallno = static_cast<uint16_t>((s->callno & IAX_CALLNO_MASK) | IAX_FLAG_FULL);
    fields.dcallno = f->dcallno;
    fields.ts = f->ts;
    fields.oseqno = static_cast<uint8_t>(f->oseqno);
    fields.iseqno = f->via_transfer ? 0 : s->iseqno;
    fields.type = static_cast<uint8_t>(frametype);
    fields.subclass_byte = static_cast<uint8_t>(full_subclass_byte(frametype, subclass));
    write_full_header(h, kFullHeader, fields);
    s->acked_iseqno = s->iseqno;
    f->data = h;
    f->datalen = f->desc.datalen + static_cast<int>(kFullHeader);
}

int first_retry_interval(int rtt_ms) {
    // A peer's PONG can push rtt_ms near INT_MAX: double it in 64 bits.
    long long interval = 2LL * rtt_ms;
    if (interval < kMinRetryMs)
        interval = kMinRetryMs;
    if (interval > kMaxRetryMs)
        interval = kMaxRetryMs;
    return static_cast<int>(interval);
}

// Keeps a copy of a queued frame for retransmission and sends it; `record`
// is released in every case.
int reliable_xmit(iax_frame *record, const struct timeval &now) {
    if (static_cast<const uint8_t *>(record->data)[10] == 0) {
        iax_frame_free(record);
        return -2;
    }
    retained_shortage shortage;
    iax_frame *copy = retained_make(record, &shortage);
    if (!copy) {
        if (shortage == retained_shortage::bytes) {
            IAX_LOG("iax_reliable_xmit", "Out of memory\n");
            set_errstr("Out of memory\n");
        }
        iax_frame_free(record);
        return -1;
    }
    bool queued = iax_sched_add(nullptr, copy, nullptr, nullptr, copy->retry_interval, now) == 0;
    int res = transmit_frame(copy);
    if (!queued)
        retained_free(copy);
    iax_frame_free(record);
    return res;
}

void mark_retransmission(iax_frame *f) {
    put_be16(static_cast<uint8_t *>(f->data) + 2,
             static_cast<uint16_t>((f->dcallno & IAX_CALLNO_MASK) | IAX_FLAG_RETRANS));
}

void send_transfer_reject(iax_session *s, const struct timeval &now) {
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_int(&ied, IAX_IE_TRANSFERID, s->transfer_id);
    send_via_transfer(s, IAX_FRAME_IAX, IAX_CMD_TXREJ, 0, ied.bytes, ied.used, now);
}

} // namespace

int compress_subclass(int subclass) {
    uint8_t byte = 0;
    if (!try_compress_plain(subclass, &byte)) {
        IAX_LOG("compress_subclass", "Can't compress subclass %d\n", subclass);
        return 0;
    }
    return byte;
}

uint32_t calc_outgoing_timestamp(iax_session *s, uint32_t ts, const iax_frame_desc *desc,
                                 const struct timeval &now) {
    if (clock_unset(s->tx_origin))
        s->tx_origin = now;
    if (ts != 0) {
        if (desc)
            s->last_tx_ts = ts;
        return ts;
    }
    long long elapsed = clock_ms_between(s->tx_origin, now);
    int32_t signed_ms = static_cast<int32_t>(static_cast<uint32_t>(elapsed));
    uint32_t ms = signed_ms < 0 ? 0 : static_cast<uint32_t>(signed_ms);
    int type = desc ? desc->frametype : IAX_FRAME_IAX;
    switch (type) {
    case IAX_FRAME_VOICE:
        return voice_timestamp(s, ms, desc->samples);
    case IAX_FRAME_VIDEO:
        if (s->last_tx_ts >= ms)
            ms = s->last_tx_ts + kClockBoundStepMs;
        s->last_tx_ts = ms;
        return ms;
    case IAX_FRAME_IAX:
        return s->last_tx_ts >= ms ? s->last_tx_ts + kClockBoundStepMs : ms;
    default:
        if (within_borrow_window(ms, s->last_tx_ts))
            ms = s->last_tx_ts + kClockBoundStepMs;
        s->last_tx_ts = ms;
        return ms;
    }
}

int iax_send_frame(iax_session *s, const iax_frame_desc *desc, uint32_t ts, int seqno,
                   int immediate, int via_transfer, int is_final, int force_full,
                   const struct timeval &now) {
    if (!s) {
        set_errstr("No private structure for packet?\n");
        return -1;
    }
    // A negative length would turn into a datagram length far beyond the
    // payload; refused before anything changes.
    if (desc->datalen < 0) {
        set_errstr("Invalid payload length\n");
        return -1;
    }
    uint32_t fts = calc_outgoing_timestamp(s, ts, desc, now);
    uint32_t shared_bits = s->predicted_voice_ts ^ fts;
    int type = desc->frametype;
    bool mini = type == IAX_FRAME_VOICE && shared_bits <= 0xffff &&
                desc->subclass == s->tx_voice_format && !force_full;
    bool video_mini = type == IAX_FRAME_VIDEO && shared_bits <= 0x7fff &&
                      (desc->subclass & ~1) == s->tx_video_format && !force_full;
    // One work area serves every frame that is sent once and not retained.
    work_area area;
    if (mini || video_mini) {
        if (fts == 0) {
            set_errstr("timestamp is 0?\n");
            return -1;
        }
        return send_mini(area, s, desc, fts, via_transfer, is_final, video_mini);
    }

    bool once = (immediate & 1) && type != IAX_FRAME_VIDEO && !force_full;
    bool allocated = true;
    iax_frame *f = once ? once_record(area, desc->datalen, &allocated)
                        : iax_frame_new(IAX_DIRECTION_OUT, desc->datalen);
    if (!f) {
        set_errstr("Out of memory\n");
        return -1;
    }
    iax_frame_wrap(f, desc);
    f->ts = fts;
    if (fts == 0) {
        set_errstr("timestamp is 0?\n");
        release_record(f, allocated);
        return -1;
    }
    f->session = s;
    f->callno = static_cast<uint16_t>(s->callno);
    f->via_transfer = via_transfer;
    f->is_final = is_final;
    if (seqno == -1)
        f->oseqno = s->oseqno++;
    else
        f->oseqno = seqno;
    f->iseqno = s->iseqno;
    put_full_header(s, f, type, desc->subclass);
    f->retry_interval = first_retry_interval(s->rtt_ms);
    f->retries_left = (type == IAX_FRAME_IAX && desc->subclass == IAX_CMD_ACK) ? -1 : kMaxRetries;
    if (type == IAX_FRAME_VOICE)
        s->tx_voice_format = desc->subclass;
    else if (type == IAX_FRAME_VIDEO)
        s->tx_video_format = desc->subclass & ~1;
    if (once) {
        int res = transmit_frame(f);
        release_record(f, allocated);
        return res;
    }
    return reliable_xmit(f, now);
}

int send_command(iax_session *s, int frametype, int subclass, uint32_t ts, const void *data,
                 int datalen, int seqno, int immediate, int via_transfer, int is_final,
                 int force_full, int samples, const struct timeval &now) {
    iax_frame_desc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.frametype = frametype;
    desc.subclass = subclass;
    desc.datalen = datalen;
    desc.samples = samples;
    desc.source_label = "__send_command";
    desc.data = data;
    return iax_send_frame(s, &desc, ts, seqno, immediate, via_transfer, is_final, force_full, now);
}

int send_ack(iax_session *s, uint32_t ts, int seqno, const struct timeval &now) {
    return send_immediate(s, IAX_FRAME_IAX, IAX_CMD_ACK, ts, nullptr, 0, seqno, now);
}

int send_vnak(iax_session *s, const struct timeval &now) {
    return send_immediate(s, IAX_FRAME_IAX, IAX_CMD_VNAK, 0, nullptr, 0, s->iseqno, now);
}

int transmit_frame(iax_frame *f) {
    iax_session *s = f->session;
    const struct sockaddr_in *to = f->via_transfer ? &s->transfer_addr : &s->peeraddr;
    const auto *bytes = static_cast<const uint8_t *>(f->data);
    if (state().debug && (bytes[0] & 0x80))
        iax_showframe(f, nullptr, 0, to, f->datalen - static_cast<int>(kFullHeader));
    ssize_t res = s->send_hook(state().socket_fd, bytes, static_cast<size_t>(f->datalen),
                               MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
    return static_cast<int>(res);
}

due_frame_outcome process_due_frame(iax_frame *f, const struct timeval &now, iax_event **timeout) {
    *timeout = nullptr;
    iax_session *s = f->session;
    if (f->retries_left > 0) {
        --f->retries_left;
        int cap = f->via_transfer ? kMaxTransferRetryMs : kMaxRetryMs;
        f->retry_interval = f->retry_interval * 4 > cap ? cap : f->retry_interval * 4;
        mark_retransmission(f);
        transmit_frame(f);
        IAX_LOG("process_due_frame", "Scheduling retransmission %d\n", f->retries_left);
        if (iax_sched_add(nullptr, f, nullptr, nullptr, f->retry_interval, now) != 0)
            retained_free(f);
        return due_frame_outcome::requeued;
    }
    if (f->retries_left == 0) {
        if (f->via_transfer) {
            // The TXREJ itself travels the transfer path: rejecting its own
            // expiry would send a fresh TXREJ to an unreachable peer for ever.
            const bool is_reject =
                f->desc.frametype == IAX_FRAME_IAX && f->desc.subclass == IAX_CMD_TXREJ;
            if (is_reject) {
                retained_free(f);
                return due_frame_outcome::freed;
            }
            send_transfer_reject(s, now);
            retained_free(f);
            return due_frame_outcome::transfer_rejected;
        }
        if (!f->is_final) {
            retained_free(f);
            *timeout = event_new_bare(IAX_EV_TIMEOUT, s);
            return due_frame_outcome::timed_out;
        }
    }
    if (f->is_final)
        iax_destroy(s);
    retained_free(f);
    return due_frame_outcome::freed;
}

} // namespace iax
