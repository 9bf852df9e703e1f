// Media and in-call signalling: each operation describes one frame and hands
// it to the send path with fixed settings.
#include <cstring>

#include "client/session_part.h"
#include "engine/clock.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"

namespace iax::client {
namespace {

int send_plain(iax_session *session, int frametype, int subclass, const void *data = nullptr,
               int datalen = 0) {
    return send_reliable(session, {frametype, subclass, 0, {data, datalen}}, clock_now());
}

int send_called_number(iax_session *session, int command, const char *number) {
    iax_ie_data ied{};
    iax_ie_append_str(&ied, IAX_IE_CALLED_NUMBER, number);
    return send_plain(session, IAX_FRAME_IAX, command, ied.bytes, ied.used);
}

// Video asks for the immediate path: a video mini frame goes once and is
// never retransmitted (a late picture is worse than none). A video full
// frame, which announces the format, is still queued by the send path.
int send_video_frame(iax_session *session, int format, const void *data, int datalen,
                     int force_full, uint32_t ts, const struct timeval &now) {
    return send_command(session, {IAX_FRAME_VIDEO, format, ts, {data, datalen}},
                        {.immediate = true, .force_full = force_full != 0}, now);
}

int text_length(const char *text) {
    return static_cast<int>(std::strlen(text));
}

} // namespace
} // namespace iax::client

using namespace iax;
using namespace iax::client;

extern "C" {

IAXKIT_API int iax_send_dtmf(iax_session *session, char digit) {
    return send_plain(session, IAX_FRAME_DTMF, static_cast<signed char>(digit));
}

IAXKIT_API int iax_send_voice(iax_session *session, int format, const void *data, int datalen,
                              int samples) {
    return send_voice(session, format, data, datalen, samples);
}

IAXKIT_API int iax_send_cng(iax_session *session, int level, const void *data, int datalen) {
    // After silence the next voice frame is timed from the clock again.
    session->voice_prediction = 0;
    return send_plain(session, IAX_FRAME_CNG, level, data, datalen);
}

IAXKIT_API int iax_send_image(iax_session *session, int format, const void *data, int datalen) {
    return send_plain(session, IAX_FRAME_IMAGE, format, data, datalen);
}

IAXKIT_API int iax_send_video(iax_session *session, int format, const void *data, int datalen,
                              int force_full) {
    if (session->peer_quelched)
        return 0;
    return send_video_frame(session, format, data, datalen, force_full, 0, clock_now());
}

IAXKIT_API int iax_send_video_trunk(iax_session *session, int format, const void *data, int datalen,
                                    int force_full, int piece_no) {
    const struct timeval now = clock_now();
    // Piece 0 fixes the timestamp every later piece of the session's frame
    // shares, even while quelched, so the pieces after an unquelch still
    // agree.
    uint32_t &shared = part(session).video_trunk_ts;
    if (piece_no == 0)
        shared = calc_outgoing_timestamp(session, 0, nullptr, now);
    if (session->peer_quelched)
        return 0;
    return send_video_frame(session, format, data, datalen, force_full, shared, now);
}

IAXKIT_API int iax_video_bypass_jitter(iax_session *, int mode) {
    state().video_bypass = mode;
    return 0;
}

// The operations that send one reliable frame without payload: name,
// frame type, subclass. Each becomes `int name(iax_session *session)`.
#define IAX_BARE_FRAME_SENDS(X)                                                                    \
    X(iax_ring_announce, IAX_FRAME_CONTROL, IAX_CONTROL_RINGING)                                   \
    X(iax_busy, IAX_FRAME_CONTROL, IAX_CONTROL_BUSY)                                               \
    X(iax_congestion, IAX_FRAME_CONTROL, IAX_CONTROL_CONGESTION)                                   \
    X(iax_load_complete, IAX_FRAME_HTML, IAX_HTML_LDCOMPLETE)                                      \
    X(iax_send_unlink, IAX_FRAME_HTML, IAX_HTML_UNLINK)                                            \
    X(iax_send_link_reject, IAX_FRAME_HTML, IAX_HTML_LINKREJECT)                                   \
    X(iax_send_ping, IAX_FRAME_IAX, IAX_CMD_PING)                                                  \
    X(iax_lag_request, IAX_FRAME_IAX, IAX_CMD_LAGRQ)                                               \
    X(iax_quelch, IAX_FRAME_IAX, IAX_CMD_QUELCH)                                                   \
    X(iax_unquelch, IAX_FRAME_IAX, IAX_CMD_UNQUELCH)

#define IAX_DEFINE_BARE_SEND(name, frametype, subclass)                                            \
    IAXKIT_API int name(iax_session *session) {                                                    \
        return send_plain(session, frametype, subclass);                                           \
    }
IAX_BARE_FRAME_SENDS(IAX_DEFINE_BARE_SEND)
#undef IAX_DEFINE_BARE_SEND
#undef IAX_BARE_FRAME_SENDS

IAXKIT_API int iax_send_text(iax_session *session, const char *text) {
    // The terminator travels with the text.
    return send_plain(session, IAX_FRAME_TEXT, 0, text, text_length(text) + 1);
}

IAXKIT_API int iax_sendurl(iax_session *session, const char *url) {
    return send_plain(session, IAX_FRAME_HTML, IAX_HTML_URL, url, text_length(url));
}

IAXKIT_API int iax_send_url(iax_session *session, const char *url, int link) {
    return send_plain(session, IAX_FRAME_HTML, link ? IAX_HTML_LINKURL : IAX_HTML_URL, url,
                      text_length(url));
}

IAXKIT_API int iax_dial(iax_session *session, const char *number) {
    return send_called_number(session, IAX_CMD_DIAL, number);
}

IAXKIT_API int iax_dialplan_request(iax_session *session, const char *number) {
    return send_called_number(session, IAX_CMD_DPREQ, number);
}

IAXKIT_API int iax_quelch_moh(iax_session *session, int moh) {
    if (session->peer_quelched == 1) {
        set_errstr("%s", "Cannot quelch: the peer has quelched this call\n");
        return -1;
    }
    iax_ie_data ied{};
    if (moh) {
        iax_ie_append(&ied, IAX_IE_MUSICONHOLD);
        part(session).moh_requested = 1;
    }
    return send_plain(session, IAX_FRAME_IAX, IAX_CMD_QUELCH, ied.used ? ied.bytes : nullptr,
                      ied.used);
}

} // extern "C"
