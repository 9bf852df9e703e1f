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

// What resolving a host gave.
enum class resolved { address, unknown, unreachable, no_memory };

// The first address of `host`, in getaddrinfo's order, that the socket or
// hooks can reach. An IPv4-only socket asks for IPv4 addresses alone (no
// IPv6 lookup for names it could never use).
resolved resolve_host(const char *host, engine_addr *out) {
    const uint8_t families = state().families;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = families == kFamilyIpv4   ? AF_INET
                      : families == kFamilyIpv6 ? AF_INET6
                                                : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // A plain address literal needs no resolver: getaddrinfo would only
    // parse it, at the cost of most of a call's set-up outside the protocol.
    // Strict literals only; anything else (a name, "127.1", a %scope) still
    // goes to getaddrinfo, which gives these the same address.
    engine_addr literal{};
    struct in_addr a4;
    struct sockaddr_in6 a6 {};
    if (hints.ai_family != AF_INET6 && inet_pton(AF_INET, host, &a4) == 1) {
        literal = engine_addr_v4(a4.s_addr, 0);
    } else if (hints.ai_family != AF_INET && inet_pton(AF_INET6, host, &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        literal = engine_addr_of(a6);
    }
    if (literal.len != 0) {
        if (!can_reach(literal))
            return resolved::unreachable;
        *out = literal;
        return resolved::address;
    }
    struct addrinfo *found = nullptr;
    const int res = getaddrinfo(host, nullptr, &hints, &found);
    if (res == EAI_MEMORY)
        return resolved::no_memory;
    if (res != 0 || !found) {
        // A literal of the other family resolves to nothing here: say so
        // rather than that the name is unknown.
        struct in6_addr a6;
        struct in_addr a4;
        if (hints.ai_family == AF_INET && inet_pton(AF_INET6, host, &a6) == 1)
            return resolved::unreachable;
        if (hints.ai_family == AF_INET6 && inet_pton(AF_INET, host, &a4) == 1)
            return resolved::unreachable;
        return resolved::unknown;
    }
    resolved result = resolved::unreachable;
    for (const struct addrinfo *ai = found; ai; ai = ai->ai_next) {
        engine_addr a{};
        if (ai->ai_addr && engine_addr_from(ai->ai_addr, ai->ai_addrlen, &a) && can_reach(a)) {
            *out = a;
            result = resolved::address;
            break;
        }
    }
    freeaddrinfo(found);
    return result;
}

// An IPv6 address literal, possibly with a %scope.
bool is_ipv6_literal(const char *text) {
    // Every IPv6 literal has two colons at least ("::" is the shortest):
    // a name or an IPv4 address with a port is told apart without a parse.
    const char *colon = std::strchr(text, ':');
    if (!colon || !std::strchr(colon + 1, ':'))
        return false;
    char copy[INET6_ADDRSTRLEN + 1];
    const size_t n = std::strcspn(text, "%");
    if (n >= sizeof copy)
        return false;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    struct in6_addr a;
    return inet_pton(AF_INET6, copy, &a) == 1;
}

// What differs between registering and unregistering.
struct registration_request {
    int command;       // REGREQ or REGREL
    int refresh;       // REGREQ: the refresh to ask for and store
    const char *cause; // REGREL: the cause; null when registering
};

// The common road of iax_register and iax_unregister: resolve the server
// (or take its address), store the credentials and send the request.
// Exactly one of `server` and `server_addr` is given.
int send_registration(iax_session *session, const char *server, const engine_addr *server_addr,
                      const char *peer, const char *secret, const registration_request &req) {
    const struct timeval now = clock_now();
    server_target target;
    if (server) {
        const host_error bad = split_server_text(server, kDefaultServerPort, &target);
        if (bad != host_error::none) {
            set_host_errstr(bad, "server");
            return -1;
        }
    }

    iax_ie_data ied;
    std::memset(&ied, 0, sizeof ied);

    client_credentials *mine = credentials_to_store(session);
    if (!mine)
        return -1;
    store_text(mine->secret, secret);
    // The cause decides how a later REGAUTH is answered: empty while
    // registering, the unregistration's cause otherwise.
    std::memset(mine->unregister_cause, 0, sizeof mine->unregister_cause);
    if (req.cause)
        store_text(mine->unregister_cause, req.cause);

    if (server_addr) {
        session_set_peer(session, *server_addr, session->peercallno);
    } else if (!set_peer_address(session, target.host, target.port)) {
        return -1;
    }

    store_text(mine->username, peer);
    iax_ie_append_str(&ied, IAX_IE_USERNAME, peer);
    if (req.command == IAX_CMD_REGREQ) {
        mine->refresh = req.refresh;
        iax_ie_append_short(&ied, IAX_IE_REFRESH, static_cast<unsigned short>(req.refresh));
    } else {
        iax_ie_append_str(&ied, IAX_IE_CAUSE, mine->unregister_cause);
    }
    return send_first_request(session, req.command, ied, now);
}

const char *cause_or_default(const char *reason) {
    return (reason && reason[0]) ? reason : kDefaultUnregisterCause;
}

// A server address given by the application: either family, a reachable
// one, port 0 meaning the default.
bool server_address(const struct sockaddr *server, socklen_t len, engine_addr *out) {
    if (!engine_addr_from(server, len, out) ||
        (server->sa_family != AF_INET && server->sa_family != AF_INET6)) {
        set_errstr("Invalid server address: not an IPv4 or IPv6 socket address\n");
        return false;
    }
    if (!can_reach(*out)) {
        set_errstr("The server's address family is not one this socket reaches (see "
                   "iax_init_ex)\n");
        return false;
    }
    if (out->port() == 0)
        out->v4.sin_port = htons(kDefaultServerPort);
    return true;
}

} // namespace

host_error split_host_port(char *text, char **host, char **port) {
    *host = text;
    *port = nullptr;
    if (text[0] == '[') {
        char *close = std::strchr(text, ']');
        if (!close)
            return host_error::unclosed_bracket;
        *close = '\0';
        *host = text + 1;
        if (close[1] == ':')
            *port = close + 2;
        else if (close[1] != '\0')
            return host_error::after_bracket;
        return host_error::none;
    }
    if (is_ipv6_literal(text))
        return host_error::bare_ipv6;
    if (char *colon = std::strchr(text, ':')) {
        *colon = '\0';
        *port = colon + 1;
    }
    return host_error::none;
}

void set_host_errstr(host_error error, const char *what) {
    switch (error) {
    case host_error::unclosed_bracket:
        set_errstr("Invalid %s: '[' without its ']'\n", what);
        break;
    case host_error::after_bracket:
        set_errstr("Invalid %s: only ':port' may follow ']'\n", what);
        break;
    case host_error::bare_ipv6:
        set_errstr("Invalid %s: an IPv6 address goes in brackets, as [2001:db8::1]:4569\n", what);
        break;
    case host_error::bad_port:
        set_errstr("Invalid %s: the port must be a number from 1 to 65535\n", what);
        break;
    case host_error::none:
        break;
    }
}

host_error split_server_text(const char *server, uint16_t default_port, server_target *out) {
    std::snprintf(out->host, sizeof out->host, "%s", server);
    char *host = nullptr;
    char *port = nullptr;
    const host_error bad = split_host_port(out->host, &host, &port);
    // The host moves to the front of the copy (its bracket dropped).
    std::memmove(out->host, host, std::strlen(host) + 1);
    if (bad != host_error::none)
        return bad;
    if (!port) {
        out->port = default_port;
        return host_error::none;
    }
    const int value = parse_port_text(port);
    out->port = static_cast<uint16_t>(value < 0 ? 0 : value);
    return value > 0 ? host_error::none : host_error::bad_port;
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
    engine_addr addr{};
    switch (resolve_host(host, &addr)) {
    case resolved::no_memory:
        // A lookup that ran out of memory says nothing about the name.
        set_errstr("Out of memory\n");
        return false;
    case resolved::unknown:
        set_errstr("Invalid hostname: %s", host);
        return false;
    case resolved::unreachable:
        set_errstr("No address of %s that this socket can reach (%s)", host,
                   state().families == kFamilyIpv4 ? "IPv4 only: see iax_init_ex" : "IPv6 only");
        return false;
    case resolved::address:
        break;
    }
    addr.v4.sin_port = htons(port); // the same place in both families
    session_set_peer(session, addr, session->peercallno);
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
    const client_credentials &mine = credentials(session);
    iax_ie_append_str(&ied, IAX_IE_USERNAME, mine.username);
    if (append_auth_proof(ied, mine.secret, ies.challenge, ies.authmethods)) {
        int command;
        if (mine.unregister_cause[0]) {
            iax_ie_append_str(&ied, IAX_IE_CAUSE, mine.unregister_cause);
            command = IAX_CMD_REGREL;
        } else {
            iax_ie_append_short(&ied, IAX_IE_REFRESH, static_cast<unsigned short>(mine.refresh));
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
    return iax::client::send_registration(session, server, nullptr, peer, secret,
                                          {IAX_CMD_REGREQ, refresh, nullptr});
}

IAXKIT_API int iax_register_sockaddr(iax_session *session, const struct sockaddr *server,
                                     socklen_t addrlen, const char *peer, const char *secret,
                                     int refresh) {
    iax::engine_addr at{};
    if (!iax::client::server_address(server, addrlen, &at))
        return -1;
    return iax::client::send_registration(session, nullptr, &at, peer, secret,
                                          {IAX_CMD_REGREQ, refresh, nullptr});
}

IAXKIT_API int iax_unregister_sockaddr(iax_session *session, const struct sockaddr *server,
                                       socklen_t addrlen, const char *peer, const char *secret,
                                       const char *reason) {
    iax::engine_addr at{};
    if (!iax::client::server_address(server, addrlen, &at))
        return -1;
    return iax::client::send_registration(
        session, nullptr, &at, peer, secret,
        {IAX_CMD_REGREL, 0, iax::client::cause_or_default(reason)});
}

IAXKIT_API int iax_unregister(iax_session *session, const char *server, const char *peer,
                              const char *secret, const char *reason) {
    return iax::client::send_registration(
        session, server, nullptr, peer, secret,
        {IAX_CMD_REGREL, 0, iax::client::cause_or_default(reason)});
}

} // extern "C"
