// The frame queue: a circular doubly linked list in ascending order of ts,
// with frame records recycled through the buffer's spare list.
#pragma once
#include "oracle/buffer.h"

namespace jb_oracle {

// A spare frame record, or a newly allocated one; null when memory is short.
jb_frame *acquire_frame(jb_buffer &jb);

// Queues a filled frame behind every frame whose ts is not later than its
// own, so equal timestamps keep their arrival order. Returns
// JB_RESULT_RESCHEDULE when it became the first frame, JB_RESULT_OK otherwise.
int enqueue(jb_buffer &jb, jb_frame *frame);

// Unlinks the first frame, copies it to *out and recycles its record.
// The queue must not be empty.
void take_first(jb_buffer &jb, jb_frame *out);

// Latest queued ts minus earliest; the queue must not be empty.
int64_t queue_span(const jb_buffer &jb);

// Whether the queue's links form one ring in ascending ts order holding
// exactly info.count_queued frames (for tests and fuzzing).
bool queue_consistent(const jb_buffer &jb);

// Releases every frame record the buffer holds, queued or spare.
void release_frames(jb_buffer &jb);

} // namespace jb_oracle
