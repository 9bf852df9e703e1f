// The hand-out step every event passes before the application sees it.
#pragma once
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

namespace iax {

// Answers PING, POKE and LAGRQ (consuming them), destroys the session of a
// HANGUP or REJECT, drops events of dead sessions. Returns the event to hand
// out, or null.
iax_event *hand_out_event(iax_event *event, const struct timeval &now);

} // namespace iax
