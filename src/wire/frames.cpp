// Outbound frame records and their counters.
//
// Each record from iax_frame_new carries a small hidden node in front of it
// that links it into the list of live records. iax_frame_free looks a
// pointer up in that list by address before it touches the record, so a
// second release (or a pointer that never came from iax_frame_new) is
// detected without reading freed memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <iaxkit/wire.h>

#include "wire/state.h"

namespace iax {

struct frame_node {
    frame_node *prev;
    frame_node *next;
    int counted_kind; // the counter the record was counted in
};

namespace {

constexpr std::size_t round_up(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

// The record starts here inside its allocation, aligned for iax_frame.
constexpr std::size_t record_offset = round_up(sizeof(frame_node), alignof(iax_frame));

iax_frame *record_of(frame_node *node) {
    return reinterpret_cast<iax_frame *>(reinterpret_cast<unsigned char *>(node) + record_offset);
}

// The counter of records of `kind` (incoming, or outgoing for anything else).
int &counter_of(wire_state &s, int kind) {
    return kind == IAX_DIRECTION_IN ? s.iframes : s.oframes;
}

frame_node *find_live(const iax_frame *frame) {
    for (frame_node *node = wire_state_get().live; node; node = node->next)
        if (record_of(node) == frame)
            return node;
    return nullptr;
}

void link_live(frame_node *node) {
    wire_state &s = wire_state_get();
    node->prev = nullptr;
    node->next = s.live;
    if (s.live)
        s.live->prev = node;
    s.live = node;
}

void unlink_and_release(frame_node *node) {
    wire_state &s = wire_state_get();
    if (node->prev)
        node->prev->next = node->next;
    else
        s.live = node->next;
    if (node->next)
        node->next->prev = node->prev;
    counter_of(s, node->counted_kind)--;
    std::free(node);
}

} // namespace

void frames_release_all() {
    while (wire_state_get().live)
        unlink_and_release(wire_state_get().live);
}

} // namespace iax

using namespace iax;

extern "C" {

iax_frame *iax_frame_new(int io_kind, int datalen) {
    if (datalen < 0 ||
        static_cast<std::size_t>(datalen) > SIZE_MAX - record_offset - sizeof(iax_frame))
        return nullptr;
    void *block =
        std::malloc(record_offset + sizeof(iax_frame) + static_cast<std::size_t>(datalen));
    if (!block)
        return nullptr;
    auto *node = static_cast<frame_node *>(block);
    iax_frame *frame = record_of(node);
    std::memset(frame, 0, sizeof *frame);
    // Every record must be releasable: a kind other than incoming is counted
    // and stored as outgoing, so iax_frame_free accepts it.
    const int kind = io_kind == IAX_DIRECTION_IN ? IAX_DIRECTION_IN : IAX_DIRECTION_OUT;
    frame->io_kind = kind;
    node->counted_kind = kind;
    link_live(node);
    counter_of(wire_state_get(), kind)++;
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
    const wire_state &s = wire_state_get();
    return s.iframes + s.oframes;
}

int iax_get_iframes(void) {
    return wire_state_get().iframes;
}

int iax_get_oframes(void) {
    return wire_state_get().oframes;
}
}
