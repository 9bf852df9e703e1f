// Retained copies of reliable frames. Each copy is a record with a private
// prefix (the serial of its session) and a separate block for its datagram.
#include "engine/retained.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/session.h"

namespace iax {
namespace {

struct alignas(std::max_align_t) retained_prefix {
    uint64_t session_serial;
};

retained_prefix *prefix_of(const iax_frame *frame) {
    return reinterpret_cast<retained_prefix *>(
        const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(frame)) -
        sizeof(retained_prefix));
}

} // namespace

iax_frame *retained_make(const iax_frame *frame, retained_shortage *shortage) {
    *shortage = retained_shortage::none;
    void *block = std::malloc(sizeof(retained_prefix) + sizeof(iax_frame));
    if (!block) {
        *shortage = retained_shortage::record;
        return nullptr;
    }
    auto *copy = reinterpret_cast<iax_frame *>(static_cast<unsigned char *>(block) +
                                               sizeof(retained_prefix));
    auto *bytes =
        static_cast<unsigned char *>(std::malloc(frame->datalen > 0 ? frame->datalen : 1));
    if (!bytes) {
        std::free(block);
        *shortage = retained_shortage::bytes;
        return nullptr;
    }
    std::memcpy(copy, frame, sizeof(iax_frame));
    const auto *src = static_cast<const unsigned char *>(frame->data);
    std::memcpy(bytes, src, frame->datalen);
    copy->data = bytes;
    // The payload sits directly behind the header in the copy, as it does in
    // the original record.
    copy->desc.data = bytes + (frame->datalen - frame->desc.datalen);
    static_cast<retained_prefix *>(block)->session_serial =
        frame->session ? frame->session->serial : 0;
    return copy;
}

void retained_free(iax_frame *frame) {
    if (!frame)
        return;
    std::free(frame->data);
    std::free(prefix_of(frame));
}

bool retained_belongs(const iax_frame *frame, const iax_session *session) {
    return frame->session == session && session &&
           prefix_of(frame)->session_serial == session->serial;
}

void retained_cancel_seqno(const iax_session *session, uint8_t seqno) {
    retained_cancel_seqnos(session, seqno, static_cast<uint8_t>(seqno + 1));
}

void retained_cancel_seqnos(const iax_session *session, uint8_t first, uint8_t end) {
    const uint8_t count = static_cast<uint8_t>(end - first);
    if (count == 0)
        return;
    retained_for_each(session, [first, count](iax_frame *f) {
        if (f->oseqno >= 0 && f->oseqno <= 0xFF && static_cast<uint8_t>(f->oseqno - first) < count)
            f->retries_left = -1;
    });
}

void retained_cancel_all(const iax_session *session) {
    retained_for_each(session, [](iax_frame *f) { f->retries_left = -1; });
}

void retained_forget_session(const iax_session *session) {
    retained_for_each(session, [](iax_frame *f) {
        f->retries_left = -1;
        f->is_final = 0;
    });
}

} // namespace iax
