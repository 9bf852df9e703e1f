// Sessions a peer opens: what a NEW from a caller no session knows must pass
// before anything is made for it, and the deadline by which the application
// must accept or reject the call it opened.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include <iaxkit/iaxkit.h>

#include "engine/address.h"
#include "wire/frame.h"

namespace iax {

// For a frame that would open a session (a NEW, or a registration request;
// after the call-token gate): true when it may. One whose elements do not
// parse makes nothing and gets no answer; one beyond the peer session limit
// makes nothing either, and a NEW then gets one stateless REJECT ("Too many
// calls"). `len` is the whole datagram's.
bool new_may_open(const full_header_fields &h, int command, const uint8_t *payload, int len,
                  const engine_addr &from, const struct timeval &now);

// Arms the deadline of a session a peer just opened (unless deadlines are
// off): not accepted or rejected by then, it is rejected and freed. False
// when memory is short: the session must not stay.
bool arm_answer_deadline(iax_session *s, const struct timeval &now);
// The application has taken the call (accepted or answered it): no deadline.
void answer_deadline_met(iax_session *s);

} // namespace iax
