// Network statistics and keep-alive. (Handler stubs.)
#include "engine/handlers.h"
#include "engine/send.h"

namespace iax::client {
void on_pong(iax_session *, const iax_event *, const struct timeval &) {}
int send_pong_report(iax_session *session, uint32_t ts, const struct timeval &now) {
    return send_reliable(session, IAX_FRAME_IAX, IAX_CMD_PONG, ts, nullptr, 0, now);
}
int schedule_keepalive(iax_session *, int, const struct timeval &) { return -1; }
void cancel_keepalive(iax_session *) {}
} // namespace iax::client
