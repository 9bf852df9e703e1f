// The event loop (iax_get_event) and the hand-out step every event passes
// before the application sees it. A blocking iax_get_event waits with poll()
// on the library's socket, so any descriptor number works; with no socket of
// its own (hook mode, or not started) it does not wait at all.
#pragma once
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax {

// Answers PING, POKE and LAGRQ (consuming them), destroys the session of a
// HANGUP or REJECT, drops events of dead sessions. Returns the event to hand
// out, or null.
iax_event *hand_out_event(iax_event *event, const struct timeval &now);

} // namespace iax
