// The receive side of trunking: a peer that trunks toward us sends the media
// of all its calls with us in meta trunk frames. Each entry is taken exactly
// as a mini frame of its call would be, at the cost of one session lookup.
//
// Media time. With the "trunk timestamps" flag every entry carries the low
// 16 bits of its call's own timestamp, widened as a mini frame's are.
// Without it an entry carries none: the datagram's timestamp is on the
// sender's trunk clock, which no call shares, and using it as it is would
// move a call's media by whatever lies between the two clocks (seconds, or
// more). So each call keeps the offset from the trunk clock to its own:
//   - a timestamped entry sets it exactly (its call time less the trunk time);
//   - a voice full frame (which the sender still sends: the first voice, a
//     new format, a 16-bit wrap of the call's clock) marks it to be derived
//     again at the next untimed entry, as the frame's stamp plus the time
//     that has passed here since it arrived, less that entry's trunk time;
// and an untimed entry's media time is the trunk time plus the offset. Raw
// trunk time never reaches the ordering checks or the jitter buffer. Since
// an untimed datagram gives all its entries one time, a sender must put at
// most one frame of a call into each.
#include <arpa/inet.h>

#include "engine/admission.h"
#include "engine/clock.h"
#include "engine/inbound.h"
#include "engine/log.h"
#include "engine/session.h"
#include "engine/state.h"
#include "engine/timestamps.h"
#include "engine/trunk.h"
#include "wire/trunk.h"

namespace iax {
namespace {

constexpr const char *kFn = "trunk_to_events";

enum offset_state : uint8_t {
    kOffsetNone = 0,
    kOffsetFromVoiceFrame = 1,
    kOffsetSet = 2,
};

// The media time of an entry of `s` in a datagram stamped `trunk_ts`.
uint32_t entry_media_time(iax_session *s, const trunk_header &h, const trunk_entry &e,
                          const struct timeval &now) {
    if (h.timestamped) {
        const uint32_t t = rebuild_mini_timestamp(e.ts, s->last_rx_ts);
        s->trunk_offset = t - h.ts;
        s->trunk_offset_state = kOffsetSet;
        return t;
    }
    if (s->trunk_offset_state != kOffsetSet) {
        // With no voice frame to go by, the call goes on from the last
        // time it received.
        uint32_t call_now = s->last_rx_ts;
        if (s->trunk_offset_state == kOffsetFromVoiceFrame) {
            const long long since = clock_ms_between(s->voice_frame_at, now);
            call_now = s->voice_frame_ts + static_cast<uint32_t>(since > 0 ? since : 0);
        }
        s->trunk_offset = call_now - h.ts;
        s->trunk_offset_state = kOffsetSet;
    }
    return h.ts + s->trunk_offset;
}

void report_dropped(const engine_addr &addr, const char *why) {
    char ip[INET6_ADDRSTRLEN];
    engine_addr_host(addr, ip);
    IAX_LOG(kFn, "Meta frame from %s dropped: %s\n", ip, why);
}

} // namespace

void trunk_note_voice_frame(iax_session *s, uint32_t ts, const struct timeval &now) {
    s->voice_frame_ts = ts;
    s->voice_frame_at = now;
    s->trunk_offset_state = kOffsetFromVoiceFrame;
}

void trunk_to_events(const uint8_t *buf, int len, const engine_addr &addr,
                     const struct timeval &now) {
    trunk_figures counted{};
    // Counted once the walk is over, however it ends.
    struct count_at_end {
        const engine_addr &from;
        const trunk_figures &figures;
        ~count_at_end() { trunk_count_received(from, figures); }
    } at_end{addr, counted};
    trunk_header h;
    uint8_t command = 0;
    switch (read_trunk_header(buf, static_cast<size_t>(len), &h, &command)) {
    case meta_read::too_short:
        ++counted.datagrams_short;
        report_dropped(addr, "shorter than a meta header");
        return;
    case meta_read::not_trunk:
        ++counted.datagrams_not_trunk;
        IAX_LOG(kFn, "Meta command %d is not trunk\n", command & kMetaCommandMask);
        report_dropped(addr, "not a trunk frame");
        return;
    case meta_read::trunk:
        break;
    }
    ++counted.datagrams_received;
    trunk_reader reader(buf + kMetaHeaderSize, static_cast<size_t>(len) - kMetaHeaderSize,
                        h.timestamped);
    trunk_entry e;
    for (;;) {
        const trunk_step step = reader.next(&e);
        if (step == trunk_step::end)
            return;
        if (step == trunk_step::truncated) {
            ++counted.datagrams_truncated;
            report_dropped(addr, "an entry runs past its end (the entries before it were kept)");
            return;
        }
        iax_session *s = session_for_media(addr, e.callno);
        if (!s || s->hidden) {
            ++counted.entries_unknown_call;
            IAX_LOG(kFn, "No session for trunk entry of call %d\n", e.callno);
            continue;
        }
        note_heard_from_peer(s, static_cast<int>(e.len));
        const uint32_t t = entry_media_time(s, h, e, now);
        switch (voice_to_event(s, t, e.media, static_cast<int>(e.len), now)) {
        case voice_delivery::delivered:
            ++counted.entries_received;
            break;
        case voice_delivery::no_format:
            ++counted.entries_no_format;
            break;
        case voice_delivery::no_memory:
            ++counted.entries_no_memory;
            break;
        }
    }
}

} // namespace iax
