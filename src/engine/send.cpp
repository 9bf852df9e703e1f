// The one send operation: the choice of frame form, the headers and
// transmission. The stamps come from timestamps.cpp, and a reliable frame's
// retained copy and its retransmission are retransmit.cpp's.
#include "engine/send.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <sys/socket.h>

#include "engine/clock.h"
#include "engine/event.h"
#include "engine/log.h"
#include "engine/memory.h"
#include "engine/retained.h"
#include "engine/retransmit.h"
#include "engine/sched.h"
#include "engine/session.h"
#include "engine/state.h"
#include "engine/timestamps.h"
#include "engine/trunk.h"
#include "wire/frame.h"
#include "wire/trace.h"

namespace iax {
namespace {

constexpr size_t kFullHeader = IAX_FULL_HEADER_SIZE;
constexpr size_t kMiniHeader = IAX_MINI_HEADER_SIZE;
constexpr size_t kVideoHeader = IAX_VIDEO_HEADER_SIZE;
// What every frame description the library builds names as its source.
constexpr const char *kSourceLabel = "send_command";

bool is_echo(const iax_frame_desc *desc) {
    return carries_echoed_time(desc->frametype, desc->subclass);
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

int full_subclass_byte(int frametype, int subclass) {
    // What nearly every frame has, a subclass that travels as it is, in line.
    if (frametype != IAX_FRAME_VIDEO && subclass <= 127)
        return static_cast<uint8_t>(subclass);
    if (frametype != IAX_FRAME_VIDEO)
        return compress_subclass(subclass);
    uint8_t byte = 0;
    if (!try_compress_subclass(subclass, frametype, &byte)) {
        IAX_LOG("compress_subclass", "Can't compress subclass %d\n", subclass & ~1);
        return 0;
    }
    return byte;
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
              bool video, const struct timeval &now) {
    if (!video && !via_transfer && trunk_sending()) {
        const int queued = trunk_queue_voice(s, fts, desc->data, desc->datalen, now);
        if (queued >= 0)
            return queued;
    }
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
    desc.source_label = kSourceLabel;
    desc.data = data;
    return send_stamped(s, &desc, fts, {}, now);
}

} // namespace

int out_of_memory() {
    set_errstr("Out of memory\n");
    return -1;
}

int send_failed(int err) {
    set_errstr("Unable to send: %s\n", err ? std::strerror(err) : "the send function failed");
    return -1;
}

int compress_subclass(int subclass) {
    uint8_t byte = 0;
    if (!try_compress_plain(subclass, &byte)) {
        IAX_LOG("compress_subclass", "Can't compress subclass %d\n", subclass);
        return 0;
    }
    return byte;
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
    // Every full frame's stamp but an echo's is at least the last one sent.
    if (!(mini || video_mini) && !is_echo(desc)) {
        fts = full_frame_stamp(fts, s->last_full_ts);
        s->last_full_ts = fts;
    }
    if (fts == 0) {
        set_errstr("timestamp is 0?\n");
        return -1;
    }
    if (mini || video_mini)
        return send_mini(s, desc, fts, options.via_transfer, video_mini, now);
    return send_full(s, desc, fts, options, now);
}

int send_full(iax_session *s, const iax_frame_desc *desc, uint32_t fts, const send_options &options,
              const struct timeval &now) {
    // The call's trunked voice leaves first, so its media and signalling
    // keep their order (a final frame drops it instead). The protocol's own
    // IAX frames (acknowledgements, pings, lag requests and their answers)
    // are in no order with the media and let it wait for its tick: a call's
    // keep-alive would otherwise split every datagram it falls into.
    if (s->trunk_queued > 0 && (options.is_final || desc->frametype != IAX_FRAME_IAX))
        trunk_before_full_frame(s, options.is_final, now);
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
    const int retries = retry_budget(type, desc->subclass);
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

    // The retained copy is the frame's one record, built in place: made
    // before the sequence number is taken, so a shortage sends nothing and
    // leaves no gap in the numbers the peer waits for.
    retained_ptr copy = retained_new(static_cast<int>(kFullHeader) + desc->datalen);
    if (!copy) {
        IAX_LOG("retain_and_transmit", "Out of memory\n");
        return out_of_memory();
    }
    iax_frame *f = &copy->frame;
    if (options.seqno == -1)
        ++s->oseqno;
    uint8_t *h = f->data;
    put_full_header(s, h, fields);
    copy_payload(h + kFullHeader, desc);
    f->session = s;
    f->callno = static_cast<uint16_t>(s->callno);
    f->dcallno = fields.dcallno;
    f->retries_left = retries;
    f->ts = fts;
    f->retry_interval = first_retry_interval(s->rtt_ms);
    f->oseqno = fields.oseqno;
    f->iseqno = s->iseqno;
    f->via_transfer = options.via_transfer;
    f->is_final = options.is_final;
    f->io_kind = IAX_DIRECTION_OUT;
    f->desc.frametype = type;
    f->desc.subclass = desc->subclass;
    f->desc.datalen = desc->datalen;
    f->desc.samples = desc->samples;
    f->desc.offset = IAX_FRAME_HEADROOM;
    f->desc.source_label = desc->source_label;
    f->desc.data = h + kFullHeader;
    note_tx_format(s, type, desc->subclass);
    return retain_and_transmit(std::move(copy), now);
}

} // namespace

int send_command(iax_session *s, const outgoing_frame &frame, const send_options &options,
                 const struct timeval &now) {
    iax_frame_desc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.frametype = frame.frametype;
    desc.subclass = frame.subclass;
    desc.datalen = frame.payload.len;
    desc.samples = frame.samples;
    desc.source_label = kSourceLabel;
    desc.data = frame.payload.data;
    return iax_send_frame(s, &desc, frame.ts, options, now);
}

int send_voice(iax_session *s, int format, const void *data, int datalen, int samples) {
    if (s->peer_quelched)
        return 0;
    const struct timeval now = clock_now();
    // What iax_send_frame checks first, and a payload that needs the
    // one-off buffer, take the general path with its messages.
    const size_t len = kMiniHeader + static_cast<size_t>(datalen);
    if (s->peer_ended || datalen < 0 || len > sizeof g_once_area)
        return send_reliable(s, {IAX_FRAME_VOICE, format, 0, {data, datalen}, samples}, now);
    if (clock_unset(s->tx_origin))
        s->tx_origin = now;
    const uint32_t fts = voice_timestamp(s, clock_ms_since(s->tx_origin, now), samples);
    if (format != s->tx_voice_format || (s->predicted_voice_ts ^ fts) > 0xffff)
        return send_voice_full(s, format, data, datalen, samples, fts, now);
    if (trunk_sending()) {
        const int queued = trunk_queue_voice(s, fts, data, datalen, now);
        if (queued >= 0)
            return queued;
    }
    // The mini frame of a call in progress: its four header bytes and the
    // payload, written once into the send buffer.
    uint8_t *h = g_once_area;
    put_voice_mini(s, h, fts, data, datalen);
    return sent_once(static_cast<int>(send_datagram(s, s->peeraddr, h, len)));
}

int send_ack(iax_session *s, uint32_t ts, int seqno, const struct timeval &now) {
    // Traced while debugging, and with a sequence number still to take: the
    // general path.
    if (state().debug || seqno < 0) [[unlikely]]
        return send_immediate(s, {IAX_FRAME_IAX, IAX_CMD_ACK, ts}, seqno, now);
    // Every reliable frame received draws one, so what the general path does
    // for it is done here alone: an ACK has no payload, may follow the end
    // of a call, is sent once, is never trunked and echoes `ts`, so it takes
    // its stamp, its header and the send.
    static constexpr iax_frame_desc kAck = {IAX_FRAME_IAX, IAX_CMD_ACK, 0, 0, 0, 0,
                                            nullptr,       nullptr};
    const uint32_t fts = calc_outgoing_timestamp(s, ts, &kAck, now);
    if (fts == 0) {
        set_errstr("timestamp is 0?\n");
        return -1;
    }
    uint8_t *h = g_once_area;
    put_full_header(s, h,
                    {.dcallno = destination_callno(s, false),
                     .ts = fts,
                     .oseqno = seqno,
                     .via_transfer = false,
                     .frametype = IAX_FRAME_IAX,
                     .subclass = IAX_CMD_ACK});
    return sent_once(transmit_bytes(s, false, h, kFullHeader, nullptr));
}

int send_vnak(iax_session *s, const struct timeval &now) {
    return send_immediate(s, {IAX_FRAME_IAX, IAX_CMD_VNAK}, s->iseqno, now);
}

int transmit_frame(iax_frame *f) {
    return transmit_bytes(f->session, f->via_transfer, f->data, static_cast<size_t>(f->datalen), f);
}

} // namespace iax
