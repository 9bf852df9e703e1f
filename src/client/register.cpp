// Registration. (Handler stub.)
#include "engine/handlers.h"

namespace iax::client {
void answer_regauth(iax_session *, const iax_event *, const struct timeval &) {}
} // namespace iax::client
