// The playout index: the sessions whose jitter buffer has something to play
// (a frame, or a gap to conceal), in a heap by the time it falls due, so the
// loop visits only sessions that are due. Every change to a session's jitter
// buffer or receive clock is followed by playout_update.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/clock.h"
#include "engine/session.h"

namespace iax {

namespace detail {
// A session's place: in no heap, waiting, or in a pass.
enum : uint8_t { kPlayoutNowhere = 0, kPlayoutWaiting = 1, kPlayoutReady = 2 };
// The filing itself, with the buffer's next time `next`.
void playout_refile(iax_session *s, int64_t next);
} // namespace detail

// Files `s` under the time its jitter buffer next wants a call, or takes it
// out when it wants none (no buffer, no receive clock, nothing to play).
// Inline for what every frame put in a buffer does: leave the buffer's next
// time, and with it (the receive clock's origin being fixed while the
// session waits) the due time, as they were.
inline void playout_update(iax_session *s) {
    const int64_t next = s->jb && !clock_unset(s->rx_origin) ? jb_next(s->jb) : JB_NEXT_NEVER;
    if (s->playout_heap == detail::kPlayoutWaiting && next == s->playout_next_ms &&
        next != JB_NEXT_NEVER)
        return;
    detail::playout_refile(s, next);
}
// The same, but not before the receive clock passes `ms`: a buffer that
// had nothing to give at `ms` and did not change would give nothing again
// until then.
void playout_update_after(iax_session *s, int64_t ms);
// A buffer that gave nothing when asked at receive time `idle_ms` (past
// `next`, its jb_next) and did not change: the last receive time at which
// it would still give nothing, `info` being its state. While silent, its
// first frame plays when the clock reaches the frame's time plus the
// playout offset, but jb_next names the frame's time plus the target, which
// is earlier while the offset stands above the target: asked at every
// millisecond in between, the buffer would give nothing each time.
int64_t playout_quiet_until(int64_t next, const jb_info &info, int64_t idle_ms);
// Takes `s` out of the index (destruction).
void playout_remove(iax_session *s);
// Room for `sessions` sessions, so that updates never fail (false when
// memory is short).
bool playout_reserve(size_t sessions);

// One pass of the loop's jitter-buffer stage: playout_begin moves every
// session due at `now` into the pass, and playout_next hands them out, the
// newest session first, each once. Each session handed out is updated
// (playout_update, playout_update_after) or removed before the next pass:
// until then it may be out of the index, or, the pass's only session,
// still in its place.
void playout_begin(const struct timeval &now);
iax_session *playout_next();

// Milliseconds from `now` until a session is due (0 when one is, -1 when no
// session waits).
int playout_ms_to_next(const struct timeval &now);

namespace detail {
// The first time a session is due (microseconds since the epoch), kept
// exact by every change to the index: the lowest possible value while a
// pass has sessions left to hand out, the highest while none waits.
extern int64_t g_playout_floor_us;
} // namespace detail

// True when a session is due at `now`: asked on every call of the loop,
// one comparison.
inline bool playout_due_at(const struct timeval &now) {
    const int64_t t = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
    return t >= detail::g_playout_floor_us;
}

// Sessions handed out by playout_next since the library started: a count
// for complexity tests.
uint64_t playout_visits();

// Empties the index (library reset; the sessions are gone by then).
void playout_clear();

// The first time at which clock_ms_between(origin, t) > after_ms, in
// microseconds since the epoch.
int64_t playout_first_time_past(const struct timeval &origin, int64_t after_ms);

} // namespace iax
