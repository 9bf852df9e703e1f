// Answering, rejecting, hanging up and authentication. (Handler stub.)
#include "engine/handlers.h"

namespace iax::client {
bool answer_authreq(iax_session *, const iax_event *, const struct timeval &) { return false; }
} // namespace iax::client
