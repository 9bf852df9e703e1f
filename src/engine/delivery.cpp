// Delivery scheduling of received events: voice durations, the Speex frame
// walk, and the choice between the jitter buffer and the scheduler queue.
#include "engine/delivery.h"

#include <climits>
#include <cstddef>
#include <iterator>
#include <utility>

#include "engine/clock.h"
#include "engine/event.h"
#include "engine/log.h"
#include "engine/playout.h"
#include "engine/sched.h"
#include "engine/session.h"
#include "engine/state.h"
#include "jitter/buffer.h"

namespace iax {

detail::hand_over_slot detail::g_hand_over;
using detail::g_hand_over;

namespace {

// How a voice format's duration follows from its payload length n (bytes).
enum class duration_rule : uint8_t {
    fixed,        // `a` ms whatever n
    per_frame,    // (n / a) * b: whole frames of a bytes lasting b ms each
    bytes_per_ms, // (n * b) / a
    lpc10,        // 22 + bit 0 of byte 7 for one frame; 22.5 ms a 7-byte frame for more
    speex,        // counted frame by frame
};

struct voice_format_row {
    int format;
    duration_rule rule;
    int a;
    int b;
};

constexpr voice_format_row kVoiceFormats[] = {
    {IAX_FORMAT_G723_1, duration_rule::fixed, 30, 0},
    {IAX_FORMAT_GSM, duration_rule::per_frame, 33, 20}, // 160 samples a frame
    {IAX_FORMAT_ULAW, duration_rule::bytes_per_ms, 8, 1},
    {IAX_FORMAT_ALAW, duration_rule::bytes_per_ms, 8, 1},
    {IAX_FORMAT_G726, duration_rule::bytes_per_ms, 8, 2},
    {IAX_FORMAT_ADPCM, duration_rule::bytes_per_ms, 8, 2},
    {IAX_FORMAT_SLINEAR, duration_rule::bytes_per_ms, 16, 1},
    {IAX_FORMAT_LPC10, duration_rule::lpc10, 0, 0},
    {IAX_FORMAT_G729A, duration_rule::per_frame, 20, 20},
    {IAX_FORMAT_SPEEX, duration_rule::speex, 0, 0},
    {IAX_FORMAT_ILBC, duration_rule::per_frame, 50, 30}, // 240 samples a frame
};

// A voice frame names exactly one format: one bit, one row each.
constexpr bool voice_formats_keyed() {
    for (size_t i = 0; i < std::size(kVoiceFormats); ++i) {
        const int f = kVoiceFormats[i].format;
        if (f <= 0 || (f & (f - 1)) != 0)
            return false;
        for (size_t j = 0; j < i; ++j)
            if (kVoiceFormats[j].format == f)
                return false;
    }
    return true;
}
static_assert(voice_formats_keyed(), "one row per single-bit voice format");

constexpr int kLpc10FrameBytes = 7;

// Speex bit sizes (whole frame or layer including its mode bits; in-band
// sizes count only the data after marker and code).
constexpr int kSpeexWidebandSize[8] = {0, 36, 112, 192, 352, 0, 0, 0};
constexpr int kSpeexNarrowbandSize[9] = {0, 43, 119, 160, 220, 300, 364, 492, 79};
constexpr int kSpeexInbandSize[16] = {1, 1, 4, 4, 4, 4, 4, 4, 8, 8, 16, 16, 32, 32, 64, 64};
constexpr int kSpeexFrameSamples = 160;
// A narrowband sub-mode 0 frame carries no data beyond its control value;
// stepping over it by that much keeps the walk moving.
constexpr int kSpeexControlBits = 5;
constexpr int kSpeexMaxBytes = (INT_MAX - 1024) / 8;

// Steps `pos` over up to two wideband layers. False when the walk must stop.
bool skip_wideband_layers(const uint8_t *data, int len, int bits, int &pos) {
    int p = pos;
    for (int layer = 0; read_bits_at(data, len, 1, p) == 1; ++layer) {
        if (layer == 2) {
            IAX_LOG("speex_get_wb_sz_at", "\tCORRUPT too many wideband streams in a row\n");
            IAX_LOG("speex_get_samples", "\tERROR reading wideband frames\n");
            return false;
        }
        p += kSpeexWidebandSize[read_bits_at(data, len, 3, p + 1)];
        if (bits - p < 5) {
            IAX_LOG("speex_get_samples", "\tERROR not enough bits left after wb\n");
            return false;
        }
    }
    pos = p;
    return true;
}

// Queues `event` in the scheduler, due at once; drops it when no entry can
// be made. During a read of the event loop the first such event skips the
// queue when nothing there is due before it.
inline __attribute__((always_inline)) void schedule_now(event_ptr &&event,
                                                        const struct timeval &now) {
    if (g_hand_over.open && !g_hand_over.event && !sched_due_at(now)) {
        g_hand_over.event = event.release();
        return;
    }
    sched_add_event(std::move(event), 0, now);
}

// The jitter buffer plays frames in timestamp order, but a peer's stamps on
// signalling are not monotonic (frames of different kinds take their stamps
// by different rules, and an ACK's echoed stamp feeds the next one). The
// reliability rules have already put signalling in sequence order, so no
// signalling event may enter the buffer's queue shortly before the one ahead
// of it. A step back by more than that is a new timeline, not a reordering.
constexpr int64_t kSignallingSkewMs = 10000;

// Returns the stamp to queue `t` with. The buffer queues a frame at its stamp
// less the offset of its current timeline, and a resynchronisation (a late
// first frame, a peer's clock jump) moves that offset: signalling queued
// before it and after it would sort by two clocks, and a text could overtake
// the one before it. So the order is kept in the queue's own terms.
int64_t keep_signalling_order(iax_session *s, uint32_t t) {
    const int64_t offset = s->jb->info.sync_offset;
    int64_t queued = static_cast<int64_t>(t) - offset;
    const int64_t back = s->last_rx_control_ts - queued;
    if (back > 0 && back <= kSignallingSkewMs)
        queued = s->last_rx_control_ts;
    s->last_rx_control_ts = queued;
    return queued + offset;
}

// Queues an event in its session's jitter buffer. Out of line: with the
// buffer off, delivery is a few instructions.
__attribute__((noinline)) void schedule_into_jitter_buffer(event_ptr &&event, uint32_t ts,
                                                           const struct timeval &now);

} // namespace

unsigned read_bits_at(const uint8_t *data, int len, int count, int pos) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
        int bit = pos + i;
        unsigned b = 0;
        if (bit >= 0 && bit / 8 < len)
            b = (data[bit / 8] >> (7 - bit % 8)) & 1u;
        value = (value << 1) | b;
    }
    return value;
}

int speex_get_samples(const uint8_t *data, int len) {
    IAX_LOG("speex_get_samples", "speex_get_samples(%d)\n", len);
    // Bit positions are ints: a payload beyond any datagram's size is walked
    // as far as they reach.
    if (len > kSpeexMaxBytes)
        len = kSpeexMaxBytes;
    const int bits = len > 0 ? len * 8 : 0;
    int pos = 0;
    int samples = 0;
    while (bits - pos > 4) {
        if (!skip_wideband_layers(data, len, bits, pos))
            break;
        int c = static_cast<int>(read_bits_at(data, len, 5, pos));
        IAX_LOG("speex_get_samples", "\tCONTROL: %d at %d\n", c, pos);
        if (c == 15) {
            IAX_LOG("speex_get_samples", "\tTERMINATOR\n");
            break;
        }
        if (c == 14) {
            int k = kSpeexInbandSize[read_bits_at(data, len, 4, pos + 5)];
            IAX_LOG("speex_get_samples", "\tIN-BAND %d bits\n", k);
            pos += 9 + k;
        } else if (c == 13) {
            int m = static_cast<int>(read_bits_at(data, len, 5, pos + 5));
            IAX_LOG("speex_get_samples", "\tUSER-BAND %d bytes\n", m);
            pos += 10 + 8 * m;
        } else if (c > 8) {
            IAX_LOG("speex_get_samples", "\tUNKNOWN sub-mode %d\n", c);
            break;
        } else {
            int s = kSpeexNarrowbandSize[c];
            IAX_LOG("speex_get_samples", "\tSUBMODE %d %d bits\n", c, s);
            samples += kSpeexFrameSamples;
            pos += s > 0 ? s : kSpeexControlBits;
        }
    }
    IAX_LOG("speex_get_samples", "\tSAMPLES: %d\n", samples);
    return samples;
}

int voice_duration_ms(int format, const uint8_t *data, int len) {
    if (len <= 0)
        return format == IAX_FORMAT_ILBC ? 30 : 20;
    for (const voice_format_row &row : kVoiceFormats) {
        if (row.format != format)
            continue;
        switch (row.rule) {
        case duration_rule::fixed:
            return row.a;
        case duration_rule::per_frame:
            return (len / row.a) * row.b;
        case duration_rule::bytes_per_ms:
            return static_cast<int>((static_cast<long long>(len) * row.b) / row.a);
        case duration_rule::lpc10:
            // Two or more 7-byte frames last 22.5 ms each: byte 7 is then a
            // bit of the second frame, not a length mark.
            if (len >= 2 * kLpc10FrameBytes)
                return (len / kLpc10FrameBytes) * 45 / 2;
            // A payload too short to hold byte 7 counts that bit as 0.
            return 22 + (len > 7 ? (data[7] & 1) : 0);
        case duration_rule::speex:
            return speex_get_samples(data, len) / 8;
        }
    }
    return 0;
}

uint32_t unwrap_timestamp_far(uint32_t ts, uint32_t last) {
    if (static_cast<int32_t>(ts - last) < 0) {
        IAX_LOG("unwrap_timestamp", "schedule_delivery: pushed forward timestamp\n");
        return (ts & 0xFFFFu) | ((last & 0xFFFF0000u) + 0x10000u);
    }
    IAX_LOG("unwrap_timestamp", "schedule_delivery: pushed back timestamp\n");
    return (ts & 0xFFFFu) | ((last & 0xFFFF0000u) - 0x10000u);
}

void schedule_delivery(event_ptr &&event, uint32_t ts, const struct timeval &now) {
    const library_state &st = state();
    if (st.jitterbuffer_enabled && event->session->jb &&
        !(event->kind == IAX_EV_VIDEO && st.video_bypass)) {
        schedule_into_jitter_buffer(std::move(event), ts, now);
        return;
    }
    schedule_now(std::move(event), now);
}

namespace {

void schedule_into_jitter_buffer(event_ptr &&event, uint32_t ts, const struct timeval &now) {
    iax_session *s = event->session;
    int type = JB_FRAME_CONTROL;
    int duration = 0;
    switch (event->kind) {
    case IAX_EV_VIDEO:
        type = JB_FRAME_VIDEO;
        break;
    case IAX_EV_VOICE:
        type = JB_FRAME_VOICE;
        duration = voice_duration_ms(event->subclass, event->data, event->datalen);
        break;
    case IAX_EV_CNG:
        type = JB_FRAME_SILENCE;
        break;
    default:
        break;
    }
    uint32_t t = unwrap_timestamp(ts, s->last_rx_ts);
    if (s->last_rx_ts < t)
        s->last_rx_ts = t;
    if (clock_unset(s->rx_origin)) {
        s->rx_origin = now;
        // A new timeline: nothing to keep order with.
        s->last_rx_control_ts = static_cast<int64_t>(t) - s->jb->info.sync_offset;
    }
    const int64_t queue_ts =
        type == JB_FRAME_CONTROL ? keep_signalling_order(s, t) : static_cast<int64_t>(t);
    int32_t rx_now = static_cast<int32_t>(clock_ms_between(s->rx_origin, now));
    // The buffer holds the event from here on, unless it refuses it.
    if (jb_put(s->jb, event.get(), type, duration, queue_ts, rx_now) != JB_RESULT_DROP) {
        (void)event.release();
        if (g_hand_over.open)
            g_hand_over.fed_jitter_buffer = true;
    }
    playout_update(s);
}

} // namespace

} // namespace iax
