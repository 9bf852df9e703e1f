// Outbound frame records and their counters.
//
// Each record from iax_frame_new carries a small hidden node in front of it
// that links it into the list of live records. iax_frame_free looks a
// pointer up in that list by address before it touches the record, so a
// second release (or a pointer that never came from iax_frame_new) is
// detected without reading freed memory.
#include "engine/frames.h"

#include <cstdint>
#include <cstring>

#include <iaxkit/wire.h>

#include "engine/dlist.h"
#include "engine/memory.h"
#include "wire/state.h"

namespace iax {
namespace {

struct frame_node {
    frame_node *prev;
    frame_node *next;
    int counted_kind; // the counter the record was counted in
    bool cached;      // a block of the cached size
};

using frame_block = prefixed_block<frame_node, iax_frame>;

// Records with room for most frames (commands, DTMF, a voice full frame)
// are one size, and a few released ones are kept for the next: the send
// path makes one for every reliable frame.
constexpr std::size_t kCachedRoom = 320;
block_cache<frame_block::kOffset + sizeof(iax_frame) + kCachedRoom, 32> g_cache;

// The live records and their counters.
struct frames_state {
    int iframes = 0;
    int oframes = 0;
    frame_node *live = nullptr; // most recently made first
};
frames_state g_frames;

iax_frame *record_of(frame_node *node) {
    return frame_block::record_of(node);
}

// The counter of records of `kind` (incoming, or outgoing for anything else).
int &counter_of(frames_state &s, int kind) {
    return kind == IAX_DIRECTION_IN ? s.iframes : s.oframes;
}

frame_node *find_live(const iax_frame *frame) {
    for (frame_node *node = g_frames.live; node; node = node->next)
        if (record_of(node) == frame)
            return node;
    return nullptr;
}

void link_live(frame_node *node) {
    dlist_push_front<&frame_node::prev, &frame_node::next>(g_frames.live, node);
}

void unlink_and_release(frame_node *node) {
    frames_state &s = g_frames;
    dlist_unlink<&frame_node::prev, &frame_node::next>(s.live, node);
    counter_of(s, node->counted_kind)--;
    if (node->cached)
        g_cache.give(node);
    else
        frame_block::release(node);
}

} // namespace

void frames_release_all() {
    while (g_frames.live)
        unlink_and_release(g_frames.live);
    g_frames = frames_state{};
}

void frames_cache_clear() {
    g_cache.clear();
}

} // namespace iax

using namespace iax;

extern "C" {

iax_frame *iax_frame_new(int io_kind, int datalen) {
    if (datalen < 0)
        return nullptr;
    const bool cached = static_cast<std::size_t>(datalen) <= kCachedRoom;
    frame_node *node = cached ? static_cast<frame_node *>(g_cache.take())
                              : frame_block::allocate(static_cast<std::size_t>(datalen));
    if (!node)
        return nullptr;
    node->cached = cached;
    iax_frame *frame = record_of(node);
    std::memset(frame, 0, sizeof *frame);
    // Every record must be releasable: a kind other than incoming is counted
    // and stored as outgoing, so iax_frame_free accepts it.
    const int kind = io_kind == IAX_DIRECTION_IN ? IAX_DIRECTION_IN : IAX_DIRECTION_OUT;
    frame->io_kind = kind;
    node->counted_kind = kind;
    link_live(node);
    counter_of(g_frames, kind)++;
    return frame;
}

void iax_frame_wrap(iax_frame *frame, const iax_frame_desc *desc) {
    if (!frame || !desc)
        return;
    const int datalen = desc->datalen > 0 ? desc->datalen : 0;
    frame->desc.frametype = desc->frametype;
    frame->desc.subclass = desc->subclass;
    frame->desc.datalen = datalen;
    frame->desc.samples = desc->samples;
    frame->desc.owned = 0;
    frame->desc.offset = IAX_FRAME_HEADROOM;
    frame->desc.source_label = desc->source_label;
    frame->desc.data = frame->payload;
    if (datalen == 0)
        return;
    // A description that names a length but no bytes still goes out with a
    // payload of that length: zeros, never what the record held before.
    if (desc->data)
        std::memcpy(frame->payload, desc->data, static_cast<std::size_t>(datalen));
    else
        std::memset(frame->payload, 0, static_cast<std::size_t>(datalen));
}

void iax_frame_free(iax_frame *frame) {
    if (!frame)
        return;
    frame_node *node = find_live(frame);
    if (!node || (frame->io_kind != IAX_DIRECTION_IN && frame->io_kind != IAX_DIRECTION_OUT)) {
        wire_error("Attempt to double free frame detected\n");
        return;
    }
    unlink_and_release(node);
}

int iax_get_frames(void) {
    const frames_state &s = g_frames;
    return s.iframes + s.oframes;
}

int iax_get_iframes(void) {
    return g_frames.iframes;
}

int iax_get_oframes(void) {
    return g_frames.oframes;
}
}
