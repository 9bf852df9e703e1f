// The client's part of a session record: what the client operations keep
// between calls and the engine never reads. It lives in the same block as
// the record (see the size the client layer reports) and ends with it.
#pragma once
#include <cstdint>

#include <iaxkit/iaxkit.h>

#include "engine/client_layer.h"
#include "engine/session.h"

struct iax_token_request;

// A session's credentials and registration. Most sessions never have any
// (calls a peer opens, calls dialled without a user), and the texts would
// be a fifth of every session's record: they live in a block of their own,
// made when a session first stores them.
struct client_credentials {
    // The user we dialled or registered as, and its secret.
    char username[80];
    char secret[80];
    // Registration: the refresh asked for, and the cause of an
    // unregistration in progress (empty while registering).
    int refresh;
    char unregister_cause[80];
};

struct client_session {
    // Null until the session stores credentials (owned, wiped when freed).
    client_credentials *credentials;
    // The codec preference letters sent with a NEW or received in one.
    char codec_prefs[32];
    int codec_prefs_len;
    // A keep-alive was put in the queue (a failed attempt leaves it false,
    // so that the answer to the call tries again).
    bool keepalive_scheduled;
    // Bridging: the call number of the other leg, and whether music on hold
    // was asked of the peer.
    int bridge_partner;
    int moh_requested;
    // The timestamp every piece of a video trunk frame shares, fixed by its
    // piece 0 (iax_send_video_trunk).
    uint32_t video_trunk_ts;
    // The peer's last receiver report (PONG).
    iax_netstat peer_report;
    // The first request of a call-token exchange, while one is open (owned).
    iax_token_request *token_request;
    // iax_auth_request challenged the caller: its AUTHREP is the
    // application's to check.
    int auth_requested;
};

namespace iax::client {

inline client_session &part(iax_session *s) {
    return *s->client;
}
inline const client_session &part(const iax_session *s) {
    return *s->client;
}

// The session's credentials, all empty when it has stored none.
inline const client_credentials &credentials(const iax_session *s) {
    static const client_credentials none{};
    const client_credentials *c = part(s).credentials;
    return c ? *c : none;
}
// The session's credentials to store into, made empty on first use; null
// (with "Out of memory\n" in iax_errstr) when memory is short.
client_credentials *credentials_to_store(iax_session *s);

} // namespace iax::client
