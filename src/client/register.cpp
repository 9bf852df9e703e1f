// Registration with a server: REGREQ / REGREL, and the automatic answer to
// the server's REGAUTH challenge from the credentials kept in the session.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include "client/auth.h"
#include "client/register.h"
#include "client/token_exchange.h"
#include "engine/clock.h"
#include "client/inbound.h"
#include "client/session_part.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/state.h"

namespace iax::client {

namespace {

constexpr const char *kDefaultUnregisterCause = "Unspecified";

// Stores `text` in a fixed session field, cut to the field's size.
template <size_t N>
void store_text(char (&field)[N], const char *text) {
    std::snprintf(field, N, "%s", text ? text : "");
}

// Resolves a host name or dotted address to its first IPv4 address: 0, or
// the lookup's EAI_ code (EAI_NONAME when it found no IPv4 address).
int resolve_ipv4_host(const char *host, struct in_addr *out) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    const int res = getaddrinfo(host, nullptr, &hints, &found);
    if (res != 0 || !found)
        return res != 0 ? res : EAI_NONAME;
    int result = EAI_NONAME;
    if (found->ai_addr && found->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        struct sockaddr_in sin;
        std::memcpy(&sin, found->ai_addr, sizeof sin);
        *out = sin.sin_addr;
        result = 0;
    }
    freeaddrinfo(found);
    return result;
}

// What differs between registering and unregistering.
struct registration_request {
    int command;       // REGREQ or REGREL
    int refresh;       // REGREQ: the refresh to ask for and store
    const char *cause; // REGREL: the cause; null when registering
};

// The common road of iax_register and iax_unregister: resolve the server,
// store the credentials and send the request.
int send_registration(iax_session *session, const char *server, const char *peer,
                      const char *secret, const registration_request &req) {
    const struct timeval now = clock_now();
    server_target target;
    if (!split_server_text(server, kDefaultServerPort, &target)) {
        set_errstr("%s", "Invalid server: the port must be a number from 1 to 65535\n");
        return -1;
    }

    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);

    store_text(part(session).secret, secret);
    // The cause decides how a later REGAUTH is answered: empty while
    // registering, the unregistration's cause otherwise.
    std::memset(part(session).unregister_cause, 0, sizeof part(session).unregister_cause);
    if (req.cause)
        store_text(part(session).unregister_cause, req.cause);

    if (!set_peer_address(session, target.host, target.port))
        return -1;

    store_text(part(session).username, peer);
    iax_ie_append_str(&ied, IAX_IE_USERNAME, peer);
    if (req.command == IAX_CMD_REGREQ) {
        part(session).refresh = req.refresh;
        iax_ie_append_short(&ied, IAX_IE_REFRESH, static_cast<unsigned short>(req.refresh));
    } else {
        iax_ie_append_str(&ied, IAX_IE_CAUSE, part(session).unregister_cause);
    }
    return send_first_request(session, req.command, ied, now);
}

} // namespace

bool split_server_text(const char *server, uint16_t default_port, server_target *out) {
    std::snprintf(out->host, sizeof out->host, "%s", server);
    char *colon = std::strchr(out->host, ':');
    if (!colon) {
        out->port = default_port;
        return true;
    }
    *colon = '\0';
    const int port = parse_port_text(colon + 1);
    out->port = static_cast<uint16_t>(port < 0 ? 0 : port);
    return port > 0;
}

int parse_port_text(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '+')
        ++p;
    if (*p < '0' || *p > '9')
        return -1;
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 65535)
            return -1;
    }
    return value >= 1 ? static_cast<int>(value) : -1;
}

bool set_peer_address(iax_session *session, const char *host, uint16_t port) {
    struct in_addr addr;
    const int res = resolve_ipv4_host(host, &addr);
    if (res != 0) {
        // A lookup that ran out of memory says nothing about the name.
        if (res == EAI_MEMORY)
            set_errstr("Out of memory\n");
        else
            set_errstr("Invalid hostname: %s", host);
        return false;
    }
    session_set_peer(session, engine_addr_v4(addr.s_addr, htons(port)), session->peercallno);
    return true;
}

bool answer_regauth(iax_session *session, const iax_event *event, const struct timeval &now) {
    const iax_ies &ies = event->ies;
    if (choose_auth_proof(ies.challenge, ies.authmethods) == auth_proof::none) {
        set_no_method_errstr(ies.authmethods);
        return false;
    }
    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);
    iax_ie_append_str(&ied, IAX_IE_USERNAME, part(session).username);
    if (append_auth_proof(ied, part(session).secret, ies.challenge, ies.authmethods)) {
        int command;
        if (part(session).unregister_cause[0]) {
            iax_ie_append_str(&ied, IAX_IE_CAUSE, part(session).unregister_cause);
            command = IAX_CMD_REGREL;
        } else {
            iax_ie_append_short(&ied, IAX_IE_REFRESH,
                                static_cast<unsigned short>(part(session).refresh));
            command = IAX_CMD_REGREQ;
        }
        append_session_call_token(session, ied);
        send_reliable(session, {IAX_FRAME_IAX, command, 0, payload_of(ied)}, now);
    }
    // The frame keeps its own copy; this one may hold the secret in clear.
    OPENSSL_cleanse(&ied, sizeof ied);
    return true;
}

} // namespace iax::client

extern "C" {

IAXKIT_API int iax_register(iax_session *session, const char *server, const char *peer,
                            const char *secret, int refresh) {
    return iax::client::send_registration(session, server, peer, secret,
                                          {IAX_CMD_REGREQ, refresh, nullptr});
}

IAXKIT_API int iax_unregister(iax_session *session, const char *server, const char *peer,
                              const char *secret, const char *reason) {
    const char *cause = (reason && reason[0]) ? reason : iax::client::kDefaultUnregisterCause;
    return iax::client::send_registration(session, server, peer, secret,
                                          {IAX_CMD_REGREL, 0, cause});
}

} // extern "C"
