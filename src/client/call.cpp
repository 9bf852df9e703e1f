// Placing calls. (Handler stub until the client operations land.)
#include "engine/handlers.h"

namespace iax::client {
void take_codec_prefs(iax_session *, const iax_ies *) {}
} // namespace iax::client
