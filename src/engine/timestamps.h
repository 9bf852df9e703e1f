// Timestamps: how a sent frame is stamped from the session clock, and how a
// received stamp is made whole (the unwrap of a cut stamp, the rebuild of a
// mini or video mini frame's partial stamp). The receive rules are pure
// functions of their inputs; the send rules read and write only the session
// fields that hold a sender's clock (tx_origin, last_tx_ts, the voice
// prediction).
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/clock.h"
#include "engine/session.h"

namespace iax {

// ACK, PONG and LAGRP carry a timestamp they were given back, not a reading
// of their sender's clock. Only IAX frames: a mu-law voice frame's subclass
// is the same number as ACK's.
constexpr bool carries_echoed_time(int frametype, int subclass) {
    return frametype == IAX_FRAME_IAX &&
           (subclass == IAX_CMD_ACK || subclass == IAX_CMD_PONG || subclass == IAX_CMD_LAGRP);
}

// How far `a` lies after `b` on the 32-bit timestamp circle.
constexpr int32_t timestamp_diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

// ---- Sending ---------------------------------------------------------------

// A voice stamp may borrow this many milliseconds from the predicted one
// (and pull the session clock towards it) before it is taken as a new start.
constexpr int kBorrowWindowMs = 240;

// Milliseconds of a session clock started at `origin`, as a timestamp: cut
// to 32 bits, and 0 for a time before it.
inline uint32_t clock_ms_since(const struct timeval &origin, const struct timeval &now) {
    const int32_t ms = static_cast<int32_t>(static_cast<uint32_t>(clock_ms_between(origin, now)));
    return ms < 0 ? 0 : static_cast<uint32_t>(ms);
}

// Moves a session clock by `delta_us`, keeping the microseconds in range.
void shift_origin(struct timeval &origin, long long delta_us);

// Stamps a voice frame of `samples` (8 kHz) read `ms` into the session
// clock. On time, it takes the stamp the frame before predicted, and the
// clock is pulled towards it; otherwise the stamp is rounded up to a whole
// frame duration. Inline: every voice frame sent.
inline uint32_t voice_timestamp(iax_session *s, uint32_t ms, int samples) {
    const int step = samples / 8;
    if (step <= 0) {
        // No duration to round to or predict with: keep the clock time.
        if (ms == 0)
            ms = 1;
        s->last_tx_ts = ms;
        return ms;
    }
    const int32_t off = timestamp_diff(ms, s->predicted_voice_ts);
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

// A receiver drops a full frame stamped before one it already has, so no
// full frame is: its stamp is raised to the last full frame's (`last_full`,
// 0 for none yet).
constexpr uint32_t full_frame_stamp(uint32_t ts, uint32_t last_full) {
    return last_full != 0 && timestamp_diff(ts, last_full) < 0 ? last_full : ts;
}

// A clock-bound stamp never repeats or goes back: it moves at least this far
// past the last one.
constexpr int kClockBoundStepMs = 3;

// The timestamp rules for a frame of `desc` (null: clock-bound, as for IAX)
// given `ts` (0: from the session clock; otherwise taken as it is). Inline:
// every frame sent but a mini voice frame of iax_send_voice is stamped here.
inline uint32_t calc_outgoing_timestamp(iax_session *s, uint32_t ts, const iax_frame_desc *desc,
                                        const struct timeval &now) {
    if (clock_unset(s->tx_origin))
        s->tx_origin = now;
    if (ts != 0) {
        // An echo carries the peer's (or our own earlier) time back; it is
        // no reading of our clock and must not become the base of the next
        // stamps, or they would go backwards.
        if (desc && !carries_echoed_time(desc->frametype, desc->subclass))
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
        if (const int32_t d = timestamp_diff(ms, s->last_tx_ts);
            d >= -kBorrowWindowMs && d <= kBorrowWindowMs)
            ms = s->last_tx_ts + kClockBoundStepMs;
        s->last_tx_ts = ms;
        return ms;
    }
}

// ---- Receiving -------------------------------------------------------------

// Rebuilds a timestamp made of the last stamp's high half and a received low
// half. More than 50 s from the last stamp, the low half has wrapped (forward,
// or back for a late frame), and the stamp moves into the neighbouring
// 65,536 ms span. Inline for the common case, a stamp close to the last one.
uint32_t unwrap_timestamp_far(uint32_t ts, uint32_t last);
inline uint32_t unwrap_timestamp(uint32_t ts, uint32_t last) {
    if ((ts & 0xFFFF0000u) != (last & 0xFFFF0000u))
        return ts;
    const int32_t d = timestamp_diff(ts, last);
    if (d >= -50000 && d <= 50000)
        return ts;
    return unwrap_timestamp_far(ts, last);
}

// The whole stamp of a mini frame whose header carries `low`, against the
// session's latest received stamp `last`.
inline uint32_t rebuild_mini_timestamp(uint16_t low, uint32_t last) {
    return unwrap_timestamp((last & 0xFFFF0000u) | low, last);
}

// The whole stamp of a video mini frame whose header word is `word` (the
// marker in bit 15), against `last`. Not unwrapped: a 15-bit stamp spans
// only 32,768 ms, inside the 50 s the unwrap takes for plain reordering, so
// that rule could never see its wrap.
constexpr uint32_t rebuild_video_timestamp(uint16_t word, uint32_t last) {
    return (last & ~0x7FFFu) | (word & 0x7FFFu);
}

} // namespace iax
