/*
 * Keeps a buffer's frames in a ring whose head is the earliest ts and whose head->prev is the
 * latest, so both ends are reached without a walk. A record goes from acquire_frame to enqueue,
 * then through take_first to the spare list, where the next acquire_frame finds it. take_first
 * lowers info.count_queued but enqueue does not raise it, so that is left to the caller.
 */
#include "oracle/queue.h"

#include "oracle/hooks.h"

namespace jb_oracle {
namespace {

void link_after(jb_frame *pos, jb_frame *frame) {
    frame->prev = pos;
    frame->next = pos->next;
    pos->next->prev = frame;
    pos->next = frame;
}

void release_list(jb_frame *f) {
    while (f) {
        jb_frame *next = f->next;
        release(f);
        f = next;
    }
}

} // namespace

// A recycled record still holds its old contents and a malloc'd one is uninitialised, so the
// caller must fill it before enqueue.
jb_frame *acquire_frame(jb_buffer &jb) {
    jb_frame *f = jb.spare_frames;
    if (f) {
        jb.spare_frames = f->next;
        return f;
    }
    return static_cast<jb_frame *>(allocate(sizeof(jb_frame)));
}

int enqueue(jb_buffer &jb, jb_frame *frame) {
    jb_frame *first = jb.queue;
    if (!first) {
        frame->next = frame->prev = frame;
        jb.queue = frame;
        return JB_RESULT_RESCHEDULE;
    }
    jb_frame *last = first->prev;
    if (frame->ts < first->ts) {
        // In a ring, behind the last is also before the first; only moving the head makes this
        // frame the earliest.
        link_after(last, frame);
        jb.queue = frame;
        ++jb.info.count_ooo;
        return JB_RESULT_RESCHEDULE;
    }
    if (frame->ts >= last->ts) {
        link_after(last, frame);
        return JB_RESULT_OK;
    }
    ++jb.info.count_ooo;
    // The walk ends at the first frame at the latest: its ts is not later.
    jb_frame *pos = last;
    while (pos->ts > frame->ts)
        pos = pos->prev;
    link_after(pos, frame);
    return JB_RESULT_OK;
}

void take_first(jb_buffer &jb, jb_frame *out) {
    jb_frame *f = jb.queue;
    if (f->next == f) {
        jb.queue = nullptr;
    } else {
        f->prev->next = f->next;
        f->next->prev = f->prev;
        jb.queue = f->next;
    }
    --jb.info.count_queued;
    *out = *f;
    // The caller gets the frame's contents, not a way into the queue.
    out->next = out->prev = nullptr;
    f->next = jb.spare_frames;
    f->prev = nullptr;
    jb.spare_frames = f;
}

int64_t queue_span(const jb_buffer &jb) {
    return sub(jb.queue->prev->ts, jb.queue->ts);
}

bool queue_consistent(const jb_buffer &jb) {
    const jb_frame *first = jb.queue;
    if (!first)
        return jb.info.count_queued == 0;
    int64_t n = 0;
    const jb_frame *f = first;
    do {
        if (f->next->prev != f)
            return false;
        if (f->next != first && f->next->ts < f->ts)
            return false;
        ++n;
        // Bounds the walk: damaged links could form a loop that never returns to first.
        if (n > jb.info.count_queued)
            return false;
        f = f->next;
    } while (f != first);
    return n == jb.info.count_queued;
}

void release_frames(jb_buffer &jb) {
    if (jb.queue) {
        jb.queue->prev->next = nullptr; // open the ring
        release_list(jb.queue);
        jb.queue = nullptr;
    }
    release_list(jb.spare_frames);
    jb.spare_frames = nullptr;
    jb.info.count_queued = 0;
}

} // namespace jb_oracle
