// The event loop (iax_get_event) and the hand-out step every event passes
// before the application sees it. A blocking iax_get_event waits with poll()
// on the library's socket, so any descriptor number works; with no socket of
// its own (hook mode, or not started) it does not wait at all.
#pragma once
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/event.h"
#include "engine/session.h"

namespace iax {

namespace detail {
// The kinds the hand-out step acts on; every other one passes unchanged.
constexpr bool needs_hand_out_work(int kind) {
    return kind == IAX_EV_HANGUP || kind == IAX_EV_REJECT || kind == IAX_EV_LAGRQ ||
           kind == IAX_EV_PING || kind == IAX_EV_POKE || kind == IAX_EV_NEW;
}
// The rest of the hand-out step, for an event of a session that may be gone
// or that needs work; takes the event over.
iax_event *hand_out_slow(iax_event *event, const struct timeval &now);
} // namespace detail

// Answers PING, POKE and LAGRQ (consuming them), destroys the session of a
// HANGUP or REJECT, drops events of dead sessions. Returns the event to hand
// out, which from then on is the application's (iax_event_free), or null.
// Inline: media, the bulk of what is handed out, only passes through.
inline __attribute__((always_inline)) iax_event *hand_out_event(event_ptr &&event,
                                                                const struct timeval &now) {
    iax_event *e = event.release();
    if (!e || e->kind == IAX_EV_NULL)
        return e;
    if (event_session_live(e) && !e->session->hidden && !detail::needs_hand_out_work(e->kind))
        return e;
    return detail::hand_out_slow(e, now);
}

} // namespace iax
