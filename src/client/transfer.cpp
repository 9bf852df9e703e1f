// Transfer. (Handler stubs.)
#include "engine/handlers.h"

namespace iax::client {
void on_txreq(iax_session *, const iax_ies *, uint32_t, const struct sockaddr_in *,
              const struct timeval &) {}
void on_txcnt(iax_session *, const iax_ies *, uint32_t, const struct sockaddr_in *,
              const struct timeval &) {}
void on_txacc(iax_session *, const iax_ies *, uint32_t, const struct sockaddr_in *,
              const struct timeval &) {}
iax_event *on_txready(iax_session *, iax_event *event, const struct sockaddr_in *,
                      const struct timeval &) {
    return event;
}
iax_event *on_txrel(iax_session *, iax_event *event, const struct timeval &) { return event; }
iax_event *on_txrej(iax_session *, iax_event *event, const struct timeval &) { return event; }
} // namespace iax::client
