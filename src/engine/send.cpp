// The one send operation: timestamps, the choice of frame form, the headers,
// transmission, the retained copy of reliable frames and its retransmission.
#include "engine/send.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <sys/socket.h>

#include "engine/clock.h"
#include "engine/event.h"
#include "engine/frames.h"
#include "engine/log.h"
#include "engine/memory.h"
#include "engine/retained.h"
#include "engine/sched.h"
#include "engine/session.h"
#include "engine/state.h"
#include "wire/frame.h"
#include "wire/trace.h"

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

bool is_echo(const iax_frame_desc *desc) {
    return carries_echoed_time(desc->frametype, desc->subclass);
}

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

// Milliseconds of a session clock started at `origin`, as a timestamp: cut
// to 32 bits, and 0 for a time before it.
uint32_t clock_ms_since(const struct timeval &origin, const struct timeval &now) {
    const int32_t ms = static_cast<int32_t>(static_cast<uint32_t>(clock_ms_between(origin, now)));
    return ms < 0 ? 0 : static_cast<uint32_t>(ms);
}

inline uint32_t voice_timestamp(iax_session *s, uint32_t ms, int samples) {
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
        // On time (the common case) leaves the clock where it is.
        if (off / 10 != 0)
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

// Frames sent once are built in one buffer the library owns (the library is
// single-threaded): the header, then the payload, written in place. Every
// datagram UDP can carry fits; a larger payload, which only a send hook
// could take, gets a buffer of its own for its one send.
constexpr size_t kOnceAreaBytes = 65536 + kFullHeader;
alignas(std::max_align_t) uint8_t g_once_area[kOnceAreaBytes];

class once_datagram {
  public:
    once_datagram(size_t header, int datalen) : len_(header + static_cast<size_t>(datalen)) {
        if (len_ <= sizeof g_once_area) {
            bytes_ = g_once_area;
        } else {
            bytes_ = static_cast<uint8_t *>(mem_malloc(len_));
            allocated_ = true;
        }
    }
    ~once_datagram() {
        if (allocated_)
            mem_free(bytes_);
    }
    once_datagram(const once_datagram &) = delete;
    once_datagram &operator=(const once_datagram &) = delete;
    // Null when memory is short.
    uint8_t *bytes() const { return bytes_; }
    size_t size() const { return len_; }

  private:
    uint8_t *bytes_ = nullptr;
    size_t len_;
    bool allocated_ = false;
};

void copy_payload(uint8_t *to, const void *data, int datalen) {
    if (datalen == 0)
        return;
    // A description that names a length but no bytes sends zeros.
    if (data)
        std::memcpy(to, data, static_cast<size_t>(datalen));
    else
        std::memset(to, 0, static_cast<size_t>(datalen));
}

void copy_payload(uint8_t *to, const iax_frame_desc *desc) {
    copy_payload(to, desc->data, desc->datalen);
}

int out_of_memory() {
    set_errstr("Out of memory\n");
    return -1;
}

// The result of a send that keeps nothing to retry with: the byte count, or
// -1 with the reason in iax_errstr. `err` is errno as the send left it (a
// send hook need not set it).
__attribute__((noinline)) int send_failed(int err) {
    set_errstr("Unable to send: %s\n", err ? std::strerror(err) : "the send function failed");
    return -1;
}
inline int sent_once(int res) {
    return res >= 0 ? res : send_failed(errno);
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

// The one place a datagram leaves. An IPv6 address reaches a send function
// only where it may: an application's hook that never said it takes one
// may assume sockaddr_in and would read past it.
inline ssize_t send_datagram(iax_session *s, const engine_addr &to, const uint8_t *bytes,
                             size_t len) {
    library_state &st = state();
    if (to.is_v6() && !st.wide_addresses) [[unlikely]] {
        set_errstr("No IPv6 on this socket or these send functions: cannot reach the peer\n");
        errno = EAFNOSUPPORT;
        return -1;
    }
    return s->send_hook(st.socket_fd, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL, &to.sa, to.len);
}

// Sends `len` datagram bytes to the session's peer (or its transfer
// address). A full frame is traced first while debugging, with the retry
// count of `shown` when there is a record for it.
int transmit_bytes(iax_session *s, bool via_transfer, const uint8_t *bytes, size_t len,
                   const iax_frame *shown) {
    const engine_addr &to = via_transfer ? s->transfer_addr : s->peeraddr;
    if (state().debug && has_full_flag(bytes))
        show_frame(shown, reinterpret_cast<const iax_header *>(bytes), 0, &to.sa, to.len,
                   static_cast<int>(len - kFullHeader));
    return static_cast<int>(send_datagram(s, to, bytes, len));
}

// A full frame sent once. The trace shows the retry count such a frame
// would have had, so a record is made for it only while debugging.
int transmit_once_full(iax_session *s, bool via_transfer, uint8_t *bytes, size_t len, int retries) {
    if (!state().debug)
        return sent_once(transmit_bytes(s, via_transfer, bytes, len, nullptr));
    iax_frame shown{};
    shown.data = bytes;
    shown.datalen = static_cast<int>(len);
    shown.retries_left = retries;
    return sent_once(transmit_bytes(s, via_transfer, bytes, len, &shown));
}

void note_tx_format(iax_session *s, int type, int subclass) {
    if (type == IAX_FRAME_VOICE)
        s->tx_voice_format = subclass;
    else if (type == IAX_FRAME_VIDEO)
        s->tx_video_format = subclass & ~1;
}

// A voice mini frame's header and payload, written at `h`.
inline void put_voice_mini(const iax_session *s, uint8_t *h, uint32_t fts, const void *data,
                           int datalen) {
    mini_header_fields m;
    m.callno = static_cast<uint16_t>(s->callno & IAX_CALLNO_MASK);
    m.ts = static_cast<uint16_t>(fts & 0xffff);
    write_mini_header(h, kMiniHeader, m);
    copy_payload(h + kMiniHeader, data, datalen);
}

// A voice mini frame, or a video mini frame.
int send_mini(iax_session *s, const iax_frame_desc *desc, uint32_t fts, bool via_transfer,
              bool video) {
    once_datagram out(video ? kVideoHeader : kMiniHeader, desc->datalen);
    uint8_t *h = out.bytes();
    if (!h)
        return out_of_memory();
    if (video) {
        video_header_fields v;
        v.callno = static_cast<uint16_t>((s->callno & IAX_CALLNO_MASK) | IAX_FLAG_VIDEO);
        v.ts = static_cast<uint16_t>(((desc->subclass & 1) ? IAX_FLAG_MARKER : 0) | (fts & 0x7fff));
        write_video_header(h, kVideoHeader, v);
        copy_payload(h + kVideoHeader, desc);
    } else {
        put_voice_mini(s, h, fts, desc->data, desc->datalen);
    }
    return sent_once(transmit_bytes(s, via_transfer, h, out.size(), nullptr));
}

// What a full header says besides the session's own call number and iseqno.
struct full_frame_fields {
    uint16_t dcallno;
    uint32_t ts;
    int oseqno;
    bool via_transfer;
    int frametype;
    int subclass;
};

uint16_t destination_callno(const iax_session *s, bool via_transfer) {
    return static_cast<uint16_t>((via_transfer ? s->transfer_peer_callno : s->peercallno) &
                                 IAX_CALLNO_MASK);
}

// The full header of a frame of `s`; notes that it carries the session's iseqno.
void put_full_header(iax_session *s, uint8_t *h, const full_frame_fields &f) {
    full_header_fields fields;
    fields.scallno = static_cast<uint16_t>((s->callno & IAX_CALLNO_MASK) | IAX_FLAG_FULL);
    fields.dcallno = f.dcallno;
    fields.ts = f.ts;
    fields.oseqno = static_cast<uint8_t>(f.oseqno);
    fields.iseqno = f.via_transfer ? 0 : s->iseqno;
    fields.type = static_cast<uint8_t>(f.frametype);
    fields.subclass_byte = static_cast<uint8_t>(full_subclass_byte(f.frametype, f.subclass));
    write_full_header(h, kFullHeader, fields);
    s->acked_iseqno = s->iseqno;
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

// Keeps a copy of a queued frame for retransmission and sends it.
int reliable_xmit(frame_record_ptr record, const struct timeval &now) {
    if (static_cast<const uint8_t *>(record->data)[kFullTypeAt] == 0)
        return -2;
    retained_shortage shortage;
    retained_ptr copy = retained_make(record.get(), &shortage);
    if (!copy) {
        // Nothing is kept and nothing goes out.
        IAX_LOG("iax_reliable_xmit", "Out of memory\n");
        return out_of_memory();
    }
    // Sent once even when it cannot be queued for retransmission.
    iax_frame *sent = &copy->frame;
    const int len = sent->datalen;
    const bool kept = sched_add_frame(std::move(copy), sent->retry_interval, now);
    const int res = transmit_frame(sent);
    if (res >= 0 || !kept)
        return sent_once(res);
    // The frame goes out again on its retransmission timer, so the send has
    // succeeded: only the log hears of the failed first copy.
    IAX_LOG("iax_reliable_xmit", "First copy not sent (%s); it is retransmitted\n",
            std::strerror(errno));
    return len;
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

// A full frame, queued for retransmission or sent once. Kept apart from the
// mini path, which is what a call sends most.
__attribute__((noinline)) int send_full(iax_session *s, const iax_frame_desc *desc, uint32_t fts,
                                        const send_options &options, const struct timeval &now);

// The rest of iax_send_frame once the frame has its timestamp.
int send_stamped(iax_session *s, const iax_frame_desc *desc, uint32_t fts,
                 const send_options &options, const struct timeval &now);

// A voice frame that cannot go as a mini frame (a new format, or a
// timestamp whose upper half moved), already stamped `fts`.
__attribute__((noinline)) int send_voice_full(iax_session *s, int format, const void *data,
                                              int datalen, int samples, uint32_t fts,
                                              const struct timeval &now) {
    iax_frame_desc desc{};
    desc.frametype = IAX_FRAME_VOICE;
    desc.subclass = format;
    desc.datalen = datalen;
    desc.samples = samples;
    desc.source_label = "__send_command";
    desc.data = data;
    return send_stamped(s, &desc, fts, {.samples = samples}, now);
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
        // An echo carries the peer's (or our own earlier) time back; it is
        // no reading of our clock and must not become the base of the next
        // stamps, or they would go backwards.
        if (desc && !is_echo(desc))
            s->last_tx_ts = ts;
        return ts;
    }
    uint32_t ms = clock_ms_since(s->tx_origin, now);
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

int iax_send_frame(iax_session *s, const iax_frame_desc *desc, uint32_t ts,
                   const send_options &options, const struct timeval &now) {
    if (!s) {
        set_errstr("No private structure for packet?\n");
        return -1;
    }
    // Once the peer has ended the call, the only frames it may still get
    // from us are acknowledgements.
    if (s->peer_ended && !(desc->frametype == IAX_FRAME_IAX && desc->subclass == IAX_CMD_ACK)) {
        set_errstr("The peer has ended the call: nothing more is sent on it\n");
        return -1;
    }
    // A negative length would turn into a datagram length far beyond the
    // payload; refused before anything changes.
    if (desc->datalen < 0) {
        set_errstr("Invalid payload length\n");
        return -1;
    }
    return send_stamped(s, desc, calc_outgoing_timestamp(s, ts, desc, now), options, now);
}

namespace {

int send_stamped(iax_session *s, const iax_frame_desc *desc, uint32_t fts,
                 const send_options &options, const struct timeval &now) {
    uint32_t shared_bits = s->predicted_voice_ts ^ fts;
    int type = desc->frametype;
    bool mini = type == IAX_FRAME_VOICE && shared_bits <= 0xffff &&
                desc->subclass == s->tx_voice_format && !options.force_full;
    bool video_mini = type == IAX_FRAME_VIDEO && shared_bits <= 0x7fff &&
                      (desc->subclass & ~1) == s->tx_video_format && !options.force_full;
    // A receiver drops a full frame stamped before one it already has, so
    // none is: every full frame's stamp but an echo's is at least the last
    // one sent.
    if (!(mini || video_mini) && !is_echo(desc)) {
        if (s->last_full_ts != 0 && signed_diff(fts, s->last_full_ts) < 0)
            fts = s->last_full_ts;
        s->last_full_ts = fts;
    }
    if (fts == 0) {
        set_errstr("timestamp is 0?\n");
        return -1;
    }
    if (mini || video_mini)
        return send_mini(s, desc, fts, options.via_transfer, video_mini);
    return send_full(s, desc, fts, options, now);
}

int send_full(iax_session *s, const iax_frame_desc *desc, uint32_t fts, const send_options &options,
              const struct timeval &now) {
    const int type = desc->frametype;
    bool once = options.immediate && type != IAX_FRAME_VIDEO && !options.force_full;
    const full_frame_fields fields{
        .dcallno = destination_callno(s, options.via_transfer),
        .ts = fts,
        .oseqno = options.seqno == -1 ? s->oseqno : options.seqno,
        .via_transfer = options.via_transfer,
        .frametype = type,
        .subclass = desc->subclass,
    };
    const int retries = (type == IAX_FRAME_IAX && desc->subclass == IAX_CMD_ACK) ? -1 : kMaxRetries;
    if (once) {
        once_datagram out(kFullHeader, desc->datalen);
        uint8_t *h = out.bytes();
        if (!h)
            return out_of_memory();
        if (options.seqno == -1)
            ++s->oseqno;
        put_full_header(s, h, fields);
        copy_payload(h + kFullHeader, desc);
        note_tx_format(s, type, desc->subclass);
        return transmit_once_full(s, options.via_transfer, h, out.size(), retries);
    }

    frame_record_ptr f(iax_frame_new(IAX_DIRECTION_OUT, desc->datalen));
    if (!f)
        return out_of_memory();
    iax_frame_wrap(f.get(), desc);
    f->ts = fts;
    f->session = s;
    f->callno = static_cast<uint16_t>(s->callno);
    f->via_transfer = options.via_transfer;
    f->is_final = options.is_final;
    if (options.seqno == -1)
        ++s->oseqno;
    f->oseqno = fields.oseqno;
    f->iseqno = s->iseqno;
    f->dcallno = fields.dcallno;
    uint8_t *h = f->payload - kFullHeader;
    put_full_header(s, h, fields);
    f->data = h;
    f->datalen = f->desc.datalen + static_cast<int>(kFullHeader);
    f->retry_interval = first_retry_interval(s->rtt_ms);
    f->retries_left = retries;
    note_tx_format(s, type, desc->subclass);
    return reliable_xmit(std::move(f), now);
}

} // namespace

int send_command(iax_session *s, int frametype, int subclass, uint32_t ts, const void *data,
                 int datalen, const send_options &options, const struct timeval &now) {
    iax_frame_desc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.frametype = frametype;
    desc.subclass = subclass;
    desc.datalen = datalen;
    desc.samples = options.samples;
    desc.source_label = "__send_command";
    desc.data = data;
    return iax_send_frame(s, &desc, ts, options, now);
}

int send_voice(iax_session *s, int format, const void *data, int datalen, int samples) {
    if (s->peer_quelched)
        return 0;
    const struct timeval now = clock_now();
    // What iax_send_frame checks first, and a payload that needs the
    // one-off buffer, take the general path with its messages.
    const size_t len = kMiniHeader + static_cast<size_t>(datalen);
    if (s->peer_ended || datalen < 0 || len > sizeof g_once_area)
        return send_reliable(s, IAX_FRAME_VOICE, format, 0, data, datalen, now, samples);
    if (clock_unset(s->tx_origin))
        s->tx_origin = now;
    const uint32_t fts = voice_timestamp(s, clock_ms_since(s->tx_origin, now), samples);
    if (format != s->tx_voice_format || (s->predicted_voice_ts ^ fts) > 0xffff)
        return send_voice_full(s, format, data, datalen, samples, fts, now);
    // The mini frame of a call in progress: its four header bytes and the
    // payload, written once into the send buffer.
    uint8_t *h = g_once_area;
    put_voice_mini(s, h, fts, data, datalen);
    return sent_once(static_cast<int>(send_datagram(s, s->peeraddr, h, len)));
}

int send_ack(iax_session *s, uint32_t ts, int seqno, const struct timeval &now) {
    return send_immediate(s, IAX_FRAME_IAX, IAX_CMD_ACK, ts, nullptr, 0, seqno, now);
}

int send_vnak(iax_session *s, const struct timeval &now) {
    return send_immediate(s, IAX_FRAME_IAX, IAX_CMD_VNAK, 0, nullptr, 0, s->iseqno, now);
}

int transmit_frame(iax_frame *f) {
    return transmit_bytes(f->session, f->via_transfer, f->data, static_cast<size_t>(f->datalen), f);
}

namespace {

// The peer drops a frame that arrives while an earlier one is still missing,
// so the retransmissions of a frame behind a gap cannot be acknowledged
// until the gap closes. They go out all the same (the gap may be only a lost
// acknowledgement), but they spend nothing of the frame's own budget: behind
// a long gap it would otherwise expire while the peer is still there, and
// the peer then waits for it for ever (a lingering HANGUP behind it never
// arrived). The earliest frame's budget still ends a call with a dead peer.
bool waits_behind_gap(const iax_frame *f) {
    const iax_session *s = f->session;
    if (f->via_transfer || f->oseqno < 0 || f->oseqno > 0xFF)
        return false;
    const auto ahead = static_cast<uint8_t>(f->oseqno - s->unacked_seqno);
    const auto window = static_cast<uint8_t>(s->oseqno - s->unacked_seqno);
    if (ahead == 0 || ahead >= window)
        return false;
    bool earlier_pending = false;
    retained_visit_seqno(
        s, s->unacked_seqno,
        [](iax_frame *head, void *arg) {
            if (head->retries_left >= 0 && !head->via_transfer)
                *static_cast<bool *>(arg) = true;
        },
        &earlier_pending);
    return earlier_pending;
}

} // namespace

due_frame_outcome process_due_frame(retained_ptr held, const struct timeval &now,
                                    event_ptr *timeout) {
    timeout->reset();
    iax_frame *f = &held->frame;
    iax_session *s = f->session;
    if (f->retries_left > 0) {
        if (!waits_behind_gap(f))
            --f->retries_left;
        int cap = f->via_transfer ? kMaxTransferRetryMs : kMaxRetryMs;
        f->retry_interval = f->retry_interval * 4 > cap ? cap : f->retry_interval * 4;
        mark_retransmission(f);
        transmit_frame(f);
        IAX_LOG("process_due_frame", "Scheduling retransmission %d\n", f->retries_left);
        const int ms = f->retry_interval;
        sched_add_frame(std::move(held), ms, now); // dropped when it cannot be queued
        return due_frame_outcome::requeued;
    }
    if (f->retries_left == 0) {
        if (f->via_transfer) {
            // The TXREJ itself travels the transfer path: rejecting its own
            // expiry would send a fresh TXREJ to an unreachable peer for ever.
            const bool is_reject =
                f->desc.frametype == IAX_FRAME_IAX && f->desc.subclass == IAX_CMD_TXREJ;
            if (is_reject)
                return due_frame_outcome::freed;
            send_transfer_reject(s, now);
            return due_frame_outcome::transfer_rejected;
        }
        if (!f->is_final) {
            const bool quiet = retained_expires_quietly(held.get());
            held.reset();
            // A hidden session's peer is gone; there is nobody to tell.
            if (s->hidden) {
                session_destroy(s);
                return due_frame_outcome::freed;
            }
            if (quiet)
                return due_frame_outcome::freed;
            *timeout = event_new_bare(IAX_EV_TIMEOUT, s);
            return due_frame_outcome::timed_out;
        }
    }
    if (f->is_final)
        session_destroy(s);
    return due_frame_outcome::freed;
}

} // namespace iax
