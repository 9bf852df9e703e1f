/** @file
 * iaxkit: an IAX2 (RFC 5456) client library over UDP, IPv4 and IPv6.
 *
 * One include gives an application everything: this header pulls in the
 * wire format (<iaxkit/wire.h>) and the jitter buffer (<iaxkit/jitter.h>).
 *
 * Threads: the library has none and takes no locks. All work, timers
 * included, happens inside the calls the application makes, chiefly
 * iax_get_event(). Never call into the library from two threads at once.
 *
 * Re-entrancy: the send and receive hooks (iax_set_networking,
 * iax_set_sendto) and the output hooks (iax_set_output, iax_set_error,
 * jb_setoutput) run inside library calls. A send hook may record or forward
 * the datagram and may queue datagrams for a later read; it must not call
 * back into the library. An output hook must only consume its text.
 *
 * Results: operations return 0 or more on success (send operations the
 * byte count of the datagram sent), -1 on failure (and -2 from the send
 * path for a frame whose type byte is 0). Failures the application should be
 * able to read are also written to iax_errstr, which a success never clears.
 *
 * Sessions: every operation that takes an `iax_session *` needs a live
 * session, one that iax_session_new() made or an event named and that has not
 * been destroyed since. The library does not check the pointer, except where
 * a function says so (iax_destroy, iax_get_netstats,
 * iax_get_amplification_stats): a null or stale session
 * is a caller error with undefined results.
 *
 * Strings passed in are only read during the call and never kept unless a
 * function says otherwise; nothing the library returns is for the caller to
 * free, except events (iax_event_free) and frame records (iax_frame_free).
 *
 * Addresses: IPv4 and IPv6 peers are both taken, through one socket of
 * either family (iax_init_ex, iax_init_bind) or the application's own send
 * and receive functions. The functions that take or give `struct
 * sockaddr_in` (iax_get_peer_addr, iax_net_process, ...) keep working for
 * IPv4 peers; each has a form beside it for any `struct sockaddr`. An IPv4
 * peer is always given as an AF_INET address, also when it reached a
 * dual-stack socket as a v4-mapped IPv6 address (its last 32 bits the IPv4 address, after 80 zero
 * bits and 16 one bits).
 *
 * Which fields of an iax_event each event kind fills: see @ref events.
 */
#ifndef IAXKIT_IAXKIT_H
#define IAXKIT_IAXKIT_H

/* ---- Version ------------------------------------------------------------ */

/** @name Version of these headers
 * The build takes the project's version from these three lines;
 * iax_version() reports the library actually loaded. The shared library's
 * SONAME stays libiaxkit.so.0 for the whole 0.x series.
 * @{ */
#define IAXKIT_VERSION_MAJOR 0 /**< incompatible changes (the SONAME follows it from 1 on) */
#define IAXKIT_VERSION_MINOR 1 /**< additions */
#define IAXKIT_VERSION_PATCH 0 /**< fixes */
/** @} */
#define IAXKIT_VERSION_TEXT_(x) #x
#define IAXKIT_VERSION_TEXT(x) IAXKIT_VERSION_TEXT_(x)
/** "MAJOR.MINOR.PATCH", for example "0.1.0". */
#define IAXKIT_VERSION_STRING                                                                      \
    IAXKIT_VERSION_TEXT(IAXKIT_VERSION_MAJOR)                                                      \
    "." IAXKIT_VERSION_TEXT(IAXKIT_VERSION_MINOR) "." IAXKIT_VERSION_TEXT(IAXKIT_VERSION_PATCH)

#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <iaxkit/wire.h>
#include <iaxkit/jitter.h>

#ifndef IAXKIT_API
#if defined(__GNUC__)
#define IAXKIT_API __attribute__((visibility("default")))
#else
#define IAXKIT_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Event kinds ------------------------------------------------------- */

/** @name Event kinds
 * Values of iax_event::kind; @ref events tells which fields each one fills.
 * @{ */
#define IAX_EV_NEW 0    /**< a peer places a call on a new session: accept or reject it */
#define IAX_EV_ACCEPT 1 /**< the peer accepted our call (ies.format: the format chosen) */
#define IAX_EV_HANGUP 2 /**< the peer hung up (or sent INVAL); the session ends with the event */
#define IAX_EV_REJECT                                                                              \
    3 /**< the peer rejected our call, or no format was in common; the session ends with the event \
       */
#define IAX_EV_VOICE                                                                               \
    4 /**< an audio frame (subclass: format); datalen 0 asks to conceal a lost frame */
#define IAX_EV_DTMF 5    /**< a DTMF digit (subclass: the digit character) */
#define IAX_EV_TIMEOUT 6 /**< a reliable frame went unanswered, or the peer is unreachable */
#define IAX_EV_LAGRQ 7   /**< a lag request; answered by the library and never handed out */
#define IAX_EV_LAGRP 8   /**< the answer to iax_lag_request (ts: the round trip in ms) */
#define IAX_EV_RINGING 9 /**< the far end is ringing */
#define IAX_EV_PING 10   /**< a PING; answered by the library and never handed out */
#define IAX_EV_PONG 11   /**< the answer to a PING (ies: the receive statistics of the peer) */
#define IAX_EV_BUSY 12   /**< the far end is busy or congested */
#define IAX_EV_ANSWER 13 /**< the far end answered */
#define IAX_EV_IMAGE 14  /**< an image (subclass: format, data: the bytes) */
#define IAX_EV_AUTHREQ                                                                             \
    15 /**< a challenge the library could not answer itself: see iax_auth_reply */
#define IAX_EV_REGACK                                                                              \
    18 /**< the server accepted a registration (ies: refresh, apparent address, ...) */
#define IAX_EV_URL 19          /**< a URL to show (data: the URL, not terminated) */
#define IAX_EV_LOADCOMPLETE 20 /**< the peer finished loading a URL */
#define IAX_EV_TXREL 21  /**< a native transfer completed: the session now talks to the new peer */
#define IAX_EV_DPREP 23  /**< the answer to iax_dialplan_request (ies: the dial-plan status) */
#define IAX_EV_QUELCH 25 /**< the peer asks us to stop sending media */
#define IAX_EV_UNQUELCH 26   /**< the peer lets us send media again */
#define IAX_EV_UNLINK 27     /**< the peer unlinked a URL */
#define IAX_EV_LINKREJECT 28 /**< the peer rejected a link URL */
#define IAX_EV_TEXT 29 /**< a text message (data: the text as sent, normally zero-terminated) */
#define IAX_EV_REGREJ                                                                              \
    30 /**< the server refused a registration, or its challenge could not be answered */
#define IAX_EV_LINKURL 31   /**< a link URL (data: the URL, not terminated) */
#define IAX_EV_CNG 32       /**< comfort noise (subclass: noise level) */
#define IAX_EV_POKE 33      /**< a POKE; answered by the library and never handed out */
#define IAX_EV_VIDEO 34     /**< a video frame (subclass: format, bit 0 the end-of-frame marker) */
#define IAX_EV_TXREJ 1001   /**< a native transfer failed; the call stays as it was */
#define IAX_EV_TXREADY 1003 /**< both peers of a native transfer are ready (bridging side) */
#define IAX_EV_AUTHREP                                                                             \
    1004 /**< the caller's answer to iax_auth_request (ies.md5_result or ies.password; check it    \
            with iax_auth_verify) */
#define IAX_EV_REGREQ                                                                              \
    1005 /**< with iax_set_registrar: a peer asks to register (ies.username, ies.refresh; after    \
            iax_reg_challenge also ies.md5_result or ies.password) */
#define IAX_EV_REGREL                                                                              \
    1006 /**< with iax_set_registrar: a peer withdraws its registration (ies.username, ies.cause;  \
            after iax_reg_challenge also its proof) */
#define IAX_EV_NULL                                                                                \
    65535 /**< a datagram was read but gave nothing to hand out now (session null); free it as any \
             event */
/** @} */

/* ---- Records ------------------------------------------------------------ */

/* A session (call, registration, ...) is opaque; `iax_session` is declared
 * in <iaxkit/wire.h>. */

/** One event handed to the application by iax_get_event() or
 * iax_net_process(). The record and its payload are one allocation, owned by
 * the application until it releases it with iax_event_free() exactly once.
 * The text and byte fields of `ies` point into `data`, so they live as long
 * as the event. Which fields each kind fills is listed in @ref events; a
 * field the table does not name for a kind holds nothing to read. */
struct iax_event {
    int32_t kind;         /**< IAX_EV_* */
    int32_t subclass;     /**< digit, media format, noise level or HTML subclass; else 0 */
    uint32_t ts;          /**< frame timestamp in ms (lag in ms for IAX_EV_LAGRP) */
    iax_session *session; /**< not owned; stale after the session is destroyed */
    int32_t datalen;      /**< payload bytes in data */
    struct iax_ies ies;   /**< parsed information elements of IAX frames */
    IAXKIT_FLEXIBLE_ARRAY_BEGIN
    unsigned char data[]; /**< payload, directly behind the record */
    IAXKIT_FLEXIBLE_ARRAY_END
};
typedef struct iax_event iax_event; /**< see struct iax_event */

/** Statistics of one direction of a call. */
struct iax_netstat {
    int32_t jitter;       /**< ms */
    int32_t loss_percent; /**< 0..100 */
    int32_t loss_count;   /**< frames lost */
    int32_t packets;      /**< frames received (0 is reported as 1) */
    int32_t delay;        /**< playout delay minus the minimum delay, ms */
    int32_t dropped;      /**< frames dropped by the jitter buffer or beyond what it may hold */
    int32_t ooo;          /**< frames that arrived out of order */
};
typedef struct iax_netstat iax_netstat; /**< see struct iax_netstat */

/** A send function with exactly the type of POSIX sendto (which is itself a
 * valid value): it gets the library's socket (-1 in hook mode), the
 * datagram, flags 0 and the destination, and returns the bytes sent or -1
 * with errno set. It must not call back into the library. */
typedef ssize_t (*iax_sendto_t)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
/** A receive function with exactly the type of POSIX recvfrom: it fills at
 * most the given length and the sender's address and returns the length,
 * or -1 with errno EAGAIN when nothing is waiting. */
typedef ssize_t (*iax_recvfrom_t)(int, void *, size_t, int, struct sockaddr *, socklen_t *);

/** Text of the last failure an operation reported this way (zero-terminated,
 * never cleared by a success). */
IAXKIT_API extern char iax_errstr[256];

/* ---- Start-up and settings --------------------------------------------- */

/** The version of the library actually loaded, "MAJOR.MINOR.PATCH" (static
 * text, never null, never to be freed). It can differ from the headers'
 * IAXKIT_VERSION_STRING when a program runs against a newer 0.x library. */
IAXKIT_API const char *iax_version(void);

/** Starts the library. Socket mode: binds a non-blocking UDP socket on `port`
 * (0 means 4569, a negative value any free port, a positive value its low 16
 * bits; a port in use falls back to a free one) and returns the bound port,
 * 0 when already started, -1 on failure (see iax_errstr; a failed start can be
 * retried). Hook mode (a receive hook installed with iax_set_networking):
 * opens nothing and returns `port`. Both modes randomise the first call
 * number.
 *
 * Unreachable peers: the socket asks for the kernel's ICMP errors
 * (IP_RECVERR, IPV6_RECVERR). A session whose last two datagrams drew "port
 * unreachable" (or host or network unreachable), with nothing received from
 * its peer in between, ends at once as its time-out would: IAX_EV_TIMEOUT,
 * whose ies.cause (and iax_errstr) names the cause, for example "Port
 * unreachable at 127.0.0.1:47999". One stray message ends nothing. */
IAXKIT_API int iax_init(int port);

/** @name iax_init_ex flags
 * Which address families the library's socket, or the application's send
 * and receive functions, carry. Exactly one of them. @{ */
/** One IPv4 socket on 0.0.0.0, as iax_init opens. */
#define IAX_INIT_IPV4 0
/** One IPv6 socket on :: with IPV6_V6ONLY off: IPv6 peers, and IPv4 peers
 * (which appear, and are answered, as IPv4 addresses). On a host without
 * IPv6 it falls back to the IPv4 socket, with a debug line. */
#define IAX_INIT_DUALSTACK 1
/** One IPv6 socket on :: with IPV6_V6ONLY on: IPv6 peers only. Fails on a
 * host without IPv6. */
#define IAX_INIT_IPV6ONLY 2
/** @} */

/** Starts the library as iax_init does, for the families `flags` names (one
 * IAX_INIT_* value; -1 with iax_errstr for any other). `port` is read as by
 * iax_init, and the results are iax_init's.
 *
 * Hook mode: opens nothing; the flags are the application's consent to the
 * addresses its functions get. With IAX_INIT_IPV4 (the default, and what
 * iax_init and iax_set_networking alone give) they are only ever given an
 * IPv4 `struct sockaddr_in` of 16 octets, and a receive function is given
 * room for no more: a function written for `sockaddr_in` stays safe. With
 * IAX_INIT_DUALSTACK or IAX_INIT_IPV6ONLY a send function may get a `struct
 * sockaddr_in6` (28 octets), and a receive function is given room for one
 * and may fill one (a v4-mapped address counts as IPv4). A datagram for an
 * IPv6 peer that the functions were not allowed is never passed to them: the
 * send fails.
 *
 * To bind one address rather than the any address, use iax_init_bind. */
IAXKIT_API int iax_init_ex(int port, int flags);
/** Starts the library in socket mode on one explicit local address: the
 * chosen way to bind loopback (`127.0.0.1`, `::1`) or one address of a
 * multi-homed host. The family of `addr` decides the socket's: AF_INET
 * reaches IPv4 peers; AF_INET6 bound to :: reaches both families (IPv4 ones
 * as with IAX_INIT_DUALSTACK) unless `flags` is IAX_INIT_IPV6ONLY, and
 * bound to one IPv6 address reaches IPv6 peers only. A v4-mapped address
 * binds the IPv4 socket of that address. The port is the address's own (0:
 * any free port); a port in use fails rather than moving. `flags` is 0 or
 * IAX_INIT_IPV6ONLY. Returns the bound port, 0 when already started, -1 on
 * failure (see iax_errstr), also in hook mode, which has no socket to bind. */
IAXKIT_API int iax_init_bind(const struct sockaddr *addr, socklen_t addrlen, int flags);
/** The library's socket, -1 before a successful start and in hook mode. */
IAXKIT_API int iax_get_fd(void);
/** Installs the send and receive functions; call before iax_init to select
 * hook mode. A null function keeps the previous one. Sessions created earlier
 * keep the send function they copied. When the receive function fails with
 * ECONNREFUSED, EHOSTUNREACH or ENETUNREACH (a socket with IP_RECVERR set),
 * the library calls it again with MSG_ERRQUEUE added to the flags, as
 * recvfrom takes them, to learn which datagram drew the error; a receive
 * function that cannot honour that flag must fail such a call. */
IAXKIT_API void iax_set_networking(iax_sendto_t sendto_hook, iax_recvfrom_t recvfrom_hook);
/** Replaces the send function of one session; a null function keeps the
 * previous one. */
IAXKIT_API void iax_set_sendto(iax_session *session, iax_sendto_t sendto_hook);
/** Switches the debug log on: lines "iax line N in FUNCTION: ..." and the
 * trace of every full frame go to standard error and the output hook. Off
 * by default. */
IAXKIT_API void iax_enable_debug(void);
/** Switches the debug log off again. */
IAXKIT_API void iax_disable_debug(void);
/** Sessions created afterwards pass received media through a jitter buffer
 * (the default). */
IAXKIT_API void iax_enable_jitterbuffer(void);
/** Sessions created afterwards hand media out as it arrives, in order of
 * its timestamps, without a jitter buffer. */
IAXKIT_API void iax_disable_jitterbuffer(void);
/** target_extra for the jitter buffers of sessions created afterwards; -1
 * keeps the jitter buffer's own default. */
IAXKIT_API void iax_set_jb_target_extra(int64_t value);
/** The adaptive target (jb_set_adaptive) for the jitter buffers of sessions
 * created afterwards: a late-loss target in percent, for example 0.5; 0 or
 * below (the default) keeps the fixed margin. */
IAXKIT_API void iax_set_jb_adaptive(double target_late_loss_pct);
/** Hands call numbers and transfer ids to the platform's rand, seeded with
 * the current time in whole seconds. Without this call they come from the
 * operating system's random source, so that two processes started in the
 * same second do not pick the same call numbers. */
IAXKIT_API void iax_seed_random(void);
/** A random value of 0 or more: rand's next value once iax_seed_random was
 * called, otherwise 31 bits from the operating system's random source. */
IAXKIT_API int iax_random(void);

/** Most sessions peers may hold open through a NEW (4096 by default; 0 means
 * no limit). A NEW beyond it takes the place of the oldest session opened by
 * a NEW whose caller has not proven its address (it has acknowledged none of
 * our frames and showed no call token) and whose call the application has
 * neither accepted nor answered: that session ends as if its unanswered
 * deadline had passed (one REJECT "No answer"; IAX_EV_REJECT if its
 * IAX_EV_NEW reached the application; see iax_set_unanswered_timeout), or
 * simply goes if the application already rejected it. A storm of NEWs from
 * forged addresses then cannot lock real callers out. Only when there is no
 * such session does the NEW create nothing and get one REJECT
 * (cause "Too many calls", sent only when it is at most three times the
 * size of the NEW), from no session. A NEW whose elements do not parse
 * creates nothing and gets no answer. Only a
 * NEW (or a POKE, answered with one PONG and forgotten) opens a session for
 * an address the library does not know. Returns 0, or -1 for a negative n. */
IAXKIT_API int iax_set_peer_session_limit(int n);

/** Sets the deadline, in ms, of a call a peer opens (30000 by default; 0 for
 * none): a session opened by a NEW that the application has neither accepted
 * (iax_accept, iax_answer) nor rejected within it is rejected ("No answer")
 * and freed. If its IAX_EV_NEW reached the application, the application then
 * gets IAX_EV_REJECT for it, which ends the session like any other; if not,
 * the session simply goes. Sessions opened earlier keep the deadline they
 * had. Returns 0, or -1 (with iax_errstr) for a negative ms. */
IAXKIT_API int iax_set_unanswered_timeout(int ms);

/** Automatic answers to challenges (AUTHREQ, REGAUTH) and iax_auth_reply
 * send MD5 RESULT when MD5 is offered with a challenge. Otherwise: */
#define IAX_AUTH_ALLOW_PLAINTEXT                                                                   \
    0                       /**< PASSWORD (the secret in clear) when plaintext is offered          \
                             */
#define IAX_AUTH_MD5_ONLY 1 /**< never PASSWORD: the secret is never sent in clear */
/** Sets the policy above (the default is IAX_AUTH_ALLOW_PLAINTEXT); any other
 * value is ignored. A challenge that gets no answer under it (RSA only, or
 * plaintext under IAX_AUTH_MD5_ONLY) reaches the application as
 * IAX_EV_AUTHREQ, or ends a registration with IAX_EV_REGREJ. */
IAXKIT_API void iax_set_auth_policy(int policy);

/** Call tokens when answering: what a NEW from an address no session knows
 * must show before the library opens a call for it. */
#define IAX_CALLTOKEN_OFF 0 /**< nothing (the default): every NEW opens a call */
#define IAX_CALLTOKEN_OFFERED                                                                      \
    1 /**< a caller that announces call tokens must show a valid one; others are accepted */
#define IAX_CALLTOKEN_REQUIRED 2 /**< every caller must show a valid call token */
/** Sets the policy above; any other value is ignored. A NEW that must show a
 * token and does not (or shows a stale, forged or foreign one) is answered
 * with one CALLTOKEN datagram of at most 80 bytes carrying a fresh token, and
 * creates no session, timer or jitter buffer; under IAX_CALLTOKEN_REQUIRED a
 * NEW from a caller that does not announce call tokens is refused with
 * REJECT, again with no state. A token is valid for 10 seconds from the
 * address and port it was given to. As a caller the library always does the
 * exchange by itself, whatever this setting. */
IAXKIT_API void iax_set_calltoken_policy(int policy);

/* ---- Sessions ----------------------------------------------------------- */

/** A new session with the next call number, or null when memory is short. */
IAXKIT_API iax_session *iax_session_new(void);
/** Destroys a session: cancels its queued frames, frees its queued events and
 * jitter buffer. Harmless on a pointer that is no longer live. */
IAXKIT_API void iax_destroy(iax_session *session);
/** Destroys *sessionp and sets *sessionp to null. */
IAXKIT_API void iax_session_destroy(iax_session **sessionp);
/** A copy of the peer's address (0.0.0.0, port 0, before a call or
 * registration gave the session one). For an IPv6 peer, which this form has
 * no room for: all zeros, with iax_errstr set (use iax_get_peer_sockaddr). */
IAXKIT_API struct sockaddr_in iax_get_peer_addr(iax_session *session);
/** The peer's address in `*addr`, as getpeername gives it: `*addrlen` is the
 * room at `addr` on the way in and the address's length on the way out (a
 * `struct sockaddr_in` of 16 octets for an IPv4 peer, a `struct
 * sockaddr_in6` of 28 for an IPv6 one; a `struct sockaddr_storage` holds
 * either). Returns 0; -1 with iax_errstr when `addr` or `addrlen` is null, or
 * when the room is too small (then `*addrlen` is set to the length needed
 * and nothing is written). */
IAXKIT_API int iax_get_peer_sockaddr(iax_session *session, struct sockaddr *addr,
                                     socklen_t *addrlen);
/** Writes `addr` as text into `out` (room `cap`, always terminated when cap
 * > 0): `1.2.3.4:4569` for IPv4, `[2001:db8::1]:4569` for IPv6 (with
 * "%scope" inside the brackets for a scoped address); a v4-mapped address is
 * written as IPv4. 64 octets hold any address. Returns the length of the
 * text, which is cut safely when the room is short; -1 (with "?" as the
 * text) when `addr` is null, of another family, or shorter than its
 * family's address. */
IAXKIT_API int iax_addr_to_string(const struct sockaddr *addr, socklen_t addrlen, char *out,
                                  size_t cap);
/** Stores the application's pointer `data` with the session (null at
 * creation). The library never reads, frees or follows it. */
IAXKIT_API void iax_set_private(iax_session *session, void *data);
/** The pointer last stored with iax_set_private, or null. */
IAXKIT_API void *iax_get_private(iax_session *session);
/** The media formats the peer said it can take (the CAPABILITY of its NEW),
 * as IAX_FORMAT_* bits; 0 when it has not said. */
IAXKIT_API uint32_t iax_session_get_capability(iax_session *session);

/* ---- Events and the loop ------------------------------------------------ */

/** Runs due timers, drains jitter buffers, optionally waits, reads at most one
 * datagram and returns at most one event (null when there is none now).
 * blocking != 0 waits for the socket until the next timer is due (without a
 * limit when no timer is queued). Without a socket of the library's own
 * (hook mode, or before iax_init) there is nothing to wait on: a blocking
 * call then returns at once like a non-blocking one, and the application
 * waits on its own descriptor for at most iax_time_to_next_event() ms.
 *
 * Order: with the jitter buffer on, voice, video and comfort noise come out
 * when the session's jitter buffer plays them. Every other event of a
 * session (call set-up, DTMF, TEXT, HANGUP, ...) comes out in the order of
 * the peer's sequence numbers, once, whatever its timestamp: it waits only
 * for the media queued before it in that session's jitter buffer (so a DTMF
 * never overtakes the voice sent before it, and comes out as soon as that
 * voice has played); with none queued, the call that read it returns it.
 * A session's buffer holds at most 256 frames, and no voice frame that
 * would play more than 5 s ahead of its playout clock (a peer sending
 * faster than real time): frames beyond that are dropped and counted in
 * iax_netstat.dropped, so signalling waits at most that long.
 * PING and POKE are answered as they arrive. */
IAXKIT_API iax_event *iax_get_event(int blocking);
/** Milliseconds until the next timer or jitter-buffer playout is due,
 * rounded up (a deadline 0.3 ms away gives 1): 0 only when one is due now,
 * -1 when none is queued. Waiting that long is never early and at most a
 * millisecond late. */
IAXKIT_API int iax_time_to_next_event(void);
/** Releases an event; for IAX_EV_HANGUP and IAX_EV_REJECT the session is
 * destroyed first (harmless when it already was). */
IAXKIT_API void iax_event_free(iax_event *event);
/** Processes one datagram the application received itself (`len` bytes at
 * `buf` from `addr`; the bytes are only read) and returns the event it gives
 * at once, or null. The event has passed the same hand-out step as those of
 * iax_get_event: PING, POKE and LAGRQ are answered (and not returned), and
 * the session of a HANGUP or REJECT is destroyed. Events the datagram queued
 * (voice, most signalling) come out of later iax_get_event calls. */
IAXKIT_API iax_event *iax_net_process(const unsigned char *buf, int len,
                                      const struct sockaddr_in *addr);
/** iax_net_process for a datagram from any address: `addr` is a `struct
 * sockaddr_in` or a `struct sockaddr_in6` of `addrlen` octets (a v4-mapped
 * IPv6 address is the IPv4 peer). A datagram from an IPv6 address is taken
 * only when the library may answer one (iax_init_ex with
 * IAX_INIT_DUALSTACK or IAX_INIT_IPV6ONLY); otherwise, and for an address of
 * another family or too short for its family, nothing is done: null, with
 * iax_errstr set. */
IAXKIT_API iax_event *iax_net_process_sockaddr(const unsigned char *buf, int len,
                                               const struct sockaddr *addr, socklen_t addrlen);
/** The APPARENT ADDR element of an event (the address a server saw us at,
 * in a REGACK, or a transfer target), in either of its forms: 16 octets
 * (IPv4, also in event->ies.apparent_address) or 28 octets (IPv6, which
 * iax_ies has no field for). `*addrlen` is the room at `addr` on the way in
 * and the address's length on the way out, as for iax_get_peer_sockaddr.
 * Returns 0; -1 (with iax_errstr) when the event carries no such element,
 * when an argument is null, or when the room is too small (`*addrlen` is
 * then set to the length needed). */
IAXKIT_API int iax_event_get_apparent_addr(const iax_event *event, struct sockaddr *addr,
                                           socklen_t *addrlen);

/* ---- Calls -------------------------------------------------------------- */

/** Places a call on a new session with a NEW.
 *
 * `dial_string` is `[user[:secret]@]host[:port][/number[@context]]`
 * (port 4569 by default); the secret answers the server's challenge
 * automatically. The host is a name, an IPv4 address or an IPv6 address in
 * brackets (`[2001:db8::1]`, `[::1]:4570`, `alice:pw@[::1]/100`); an IPv6
 * address without brackets, a '[' without its ']' and text after ']' other
 * than ":port" are refused. A name resolves through getaddrinfo to the first
 * address, in its order, of a family the socket reaches (IPv4 alone for an
 * IPv4 socket, see iax_init_ex); a name with no such address is refused. `caller_number`,
 * `caller_name` and `lang` may be null. `wait` must be 0: waiting inside the call is not supported,
 * and a non-zero value is refused with -1 before anything is sent. `format` is the preferred media
 * format and `capability` the IAX_FORMAT_* bits this side can take. The outcome arrives as events:
 * IAX_EV_ACCEPT, IAX_EV_AUTHREQ (a challenge the library could not answer),
 * IAX_EV_RINGING, IAX_EV_ANSWER, IAX_EV_REJECT, IAX_EV_BUSY or
 * IAX_EV_TIMEOUT. Returns the send result of the NEW (0 or more), or -1 when
 * `dial_string` is null or malformed, `wait` is non-zero or the host does
 * not resolve (see iax_errstr); a refused call leaves the session as it was. */
IAXKIT_API int iax_call(iax_session *session, const char *caller_number, const char *caller_name,
                        const char *dial_string, const char *lang, int wait, int format,
                        int capability);
/** Appends the letter of `format` to the codec preference list and returns it.
 * The list holds at most 31 letters: when it is full nothing is added and the
 * result is 0 (the NUL character). */
IAXKIT_API char iax_pref_codec_add(iax_session *session, unsigned int format);
/** Removes every occurrence of the letter of `format` from the list. */
IAXKIT_API void iax_pref_codec_del(iax_session *session, unsigned int format);
/** Writes up to max_count format masks in list order; returns their number.
 * A letter that stands for no single format ('A', or any character outside
 * 'B'..'a' in a list a caller sent) is written as 0. */
IAXKIT_API int iax_pref_codec_get(iax_session *session, unsigned int *formats, int max_count);
/** Accepts the call that IAX_EV_NEW announced, in media format `format` (one
 * IAX_FORMAT_* bit the caller offered), with a reliable ACCEPT. Returns the
 * byte count sent or -1 (see iax_errstr). */
IAXKIT_API int iax_accept(iax_session *session, int format);
/** Tells the caller the call is answered (control ANSWER), after
 * iax_accept and usually iax_ring_announce. Returns the byte count sent or
 * -1. */
IAXKIT_API int iax_answer(iax_session *session);
/** Sends a final REJECT ("Unspecified" when reason is null); the session is
 * destroyed when the send succeeded. */
IAXKIT_API int iax_reject(iax_session *session, const char *reason);
/** Sends a final HANGUP ("Normal clearing" when reason is null); the session is
 * destroyed when the send succeeded. */
IAXKIT_API int iax_hangup(iax_session *session, const char *reason);
/** Answers an AUTHREQ: MD5 RESULT when `methods` has the MD5 bit (value 2) and a challenge is
 * given, else PASSWORD when `methods` has the plaintext bit (value 1) and the
 * policy of iax_set_auth_policy allows it. -1 with nothing sent when neither
 * applies (see iax_errstr). `password` must not be null. */
IAXKIT_API int iax_auth_reply(iax_session *session, const char *password, const char *challenge,
                              int methods);

/* ---- Registration ------------------------------------------------------- */

/** Registers `peer` with the registrar `server` ("host" or "host:port",
 * port 4569 by default; the host as in iax_call's dial string: a name, an
 * IPv4 address or a bracketed IPv6 address, "[::1]:4570") for `refresh` seconds, with a REGREQ on
 * the session (a new one from iax_session_new, used for registration only). `secret` (may be null)
 * answers the server's challenge automatically. The outcome arrives as IAX_EV_REGACK (ies.refresh:
 * the time granted) or IAX_EV_REGREJ. The library does not renew a registration: before the granted
 * time runs out, register again on a new session (the exchange of a REGACK is over, and the server
 * has ended its side of it; examples/register.c does this). Returns the byte count sent, or -1 when
 * the server text is malformed or the server name does not resolve to an address the socket can
 * reach (see iax_errstr). */
IAXKIT_API int iax_register(iax_session *session, const char *server, const char *peer,
                            const char *secret, int refresh);
/** Ends the registration of `peer` with `server` (REGREL, with `reason`, or
 * "Unspecified" when it is null or empty); the arguments are as for
 * iax_register and the answer arrives the same way. Returns the byte count
 * sent, or -1 when the server name does not resolve. */
IAXKIT_API int iax_unregister(iax_session *session, const char *server, const char *peer,
                              const char *secret, const char *reason);
/** iax_register with the server's address given rather than its name: a
 * `struct sockaddr_in` or `struct sockaddr_in6` of `addrlen` octets, its
 * port the server's (0 is taken as 4569). -1 with iax_errstr for an address
 * of another family, one the library's socket or functions cannot reach, or
 * a null one. */
IAXKIT_API int iax_register_sockaddr(iax_session *session, const struct sockaddr *server,
                                     socklen_t addrlen, const char *peer, const char *secret,
                                     int refresh);
/** iax_unregister with the server's address given as for
 * iax_register_sockaddr. */
IAXKIT_API int iax_unregister_sockaddr(iax_session *session, const struct sockaddr *server,
                                       socklen_t addrlen, const char *peer, const char *secret,
                                       const char *reason);

/* ---- Serving authentication and registration --------------------------- */

/* For an application that answers calls or registrations and wants to know
 * who is there: it challenges, the library hands it the answer as an event,
 * and it checks the answer against the secret it holds with
 * iax_auth_verify. The secret itself never crosses the library. */

/** Non-zero `on`: a REGREQ or REGREL from an address no session knows opens
 * a session (within the limit of iax_set_peer_session_limit) and comes out
 * as IAX_EV_REGREQ or IAX_EV_REGREL; the application answers it with
 * iax_reg_challenge, iax_reg_ack or iax_reg_reject, and ends a session it
 * leaves unanswered with iax_destroy. 0 (the default): such frames open
 * nothing and raise no event. */
IAXKIT_API void iax_set_registrar(int on);
/** Challenges the caller of the call IAX_EV_NEW announced (AUTHREQ, before
 * iax_accept) with `methods` (AUTHMETHODS: 2 MD5, 1 plaintext, or both),
 * `challenge` (a text the caller digests with its secret; required with MD5)
 * and `username` (the user the caller named, or null: a caller's library
 * answers by itself only a challenge that names its user). The caller's
 * AUTHREP comes out as IAX_EV_AUTHREP on the session. Returns the send
 * result, or -1 without sending when MD5 is asked without a challenge. */
IAXKIT_API int iax_auth_request(iax_session *session, const char *username, int methods,
                                const char *challenge);
/** Whether `event` (IAX_EV_AUTHREP, or IAX_EV_REGREQ or IAX_EV_REGREL after
 * a challenge) proves `secret`: 1 when `methods` has the MD5 bit, `challenge`
 * is given and the event's MD5 RESULT is the digest of `challenge` followed
 * by `secret` (either case of hexadecimal digit), or when `methods` has the
 * plaintext bit and its PASSWORD equals `secret`; 0 otherwise, null
 * arguments included. The comparison takes the same time whatever matches. */
IAXKIT_API int iax_auth_verify(const iax_event *event, const char *secret, const char *challenge,
                               int methods);
/** Challenges a registration (REGAUTH with USERNAME `username` when not
 * null, AUTHMETHODS `methods` and CHALLENGE `challenge`); the peer's
 * answering REGREQ or REGREL comes out as another IAX_EV_REGREQ or
 * IAX_EV_REGREL on the same session. Returns the send result, or -1 without
 * sending when MD5 is asked without a challenge. */
IAXKIT_API int iax_reg_challenge(iax_session *session, const char *username, int methods,
                                 const char *challenge);
/** Accepts a registration: REGACK with USERNAME `username` (when not null),
 * the current DATE TIME, REFRESH `refresh` seconds (its low 16 bits) and
 * APPARENT ADDR (the address the request came from). The session is the
 * application's no more once the send succeeded (the library keeps it
 * hidden until the REGACK is acknowledged). Returns the send result. */
IAXKIT_API int iax_reg_ack(iax_session *session, const char *username, int refresh);
/** Refuses a registration: REGREJ with CAUSE `cause` ("Registration refused"
 * when null); the session ends as with iax_reg_ack. Returns the send
 * result. */
IAXKIT_API int iax_reg_reject(iax_session *session, const char *cause);

/* ---- Transfer ----------------------------------------------------------- */

/** Asks the peer to redirect the call to `number` (TRANSFER); returns 0,
 * whether or not the frame could be sent. */
IAXKIT_API int iax_transfer(iax_session *session, const char *number);
/** Starts a native transfer that lets the peers of two calls talk directly;
 * 0 when both requests were sent, -1 otherwise. */
IAXKIT_API int iax_setup_transfer(iax_session *leg_a, iax_session *leg_b);

/* ---- Media and signalling ----------------------------------------------- */

/* Every send below returns the byte count of the datagram sent (0 or more)
 * or -1 when it could not be sent (see iax_errstr); `data` is copied before
 * the call returns and may be null only with a length of 0. */

/** Sends the DTMF digit `digit` ('0'..'9', '*', '#', 'A'..'D') as a
 * reliable DTMF frame. */
IAXKIT_API int iax_send_dtmf(iax_session *session, char digit);
/** Sends `datalen` bytes of audio in `format` (one IAX_FORMAT_* bit)
 * holding `samples` samples at 8 kHz; the library sends a mini frame when it
 * can and a full frame when the format changes or the timestamp wraps.
 * Returns 0 and sends nothing while the peer has quelched the session. */
IAXKIT_API int iax_send_voice(iax_session *session, int format, const void *data, int datalen,
                              int samples);
/** Sends comfort noise of `level` (-dBov, 0..127) with optional payload;
 * the next voice frame is timed from the clock again. */
IAXKIT_API int iax_send_cng(iax_session *session, int level, const void *data, int datalen);
/** Sends an image of `format` (the IAX image format code). */
IAXKIT_API int iax_send_image(iax_session *session, int format, const void *data, int datalen);
/** Sends a video frame in `format`, whose bit 0 is the end-of-frame marker:
 * a full frame when `force_full` is non-zero or the format changes, else a
 * video mini frame, sent once and never retransmitted. Returns 0 and sends
 * nothing while quelched. */
IAXKIT_API int iax_send_video(iax_session *session, int format, const void *data, int datalen,
                              int force_full);
/** As iax_send_video, for a video frame sent in pieces: piece 0
 * (`piece_no` 0) takes the timestamp and every later piece shares it. */
IAXKIT_API int iax_send_video_trunk(iax_session *session, int format, const void *data, int datalen,
                                    int force_full, int piece_no);
/** Non-zero `mode`: received video of every session bypasses the jitter
 * buffer and is handed out as it arrives; 0 restores the default. The
 * session argument is not used. Returns 0. */
IAXKIT_API int iax_video_bypass_jitter(iax_session *session, int mode);
/** Tells the caller that this side is ringing (control RINGING). */
IAXKIT_API int iax_ring_announce(iax_session *session);
/** Tells the caller that this side is busy (control BUSY). */
IAXKIT_API int iax_busy(iax_session *session);
/** Tells the caller that the network is congested (control CONGESTION). */
IAXKIT_API int iax_congestion(iax_session *session);
/** Sends the zero-terminated `text`, terminator included, as a TEXT frame;
 * `text` must not be null. */
IAXKIT_API int iax_send_text(iax_session *session, const char *text);
/** Sends the zero-terminated `url` (without its terminator) as an HTML URL
 * frame; `url` must not be null. */
IAXKIT_API int iax_sendurl(iax_session *session, const char *url);
/** As iax_sendurl; with `link` non-zero the frame is a link URL instead. */
IAXKIT_API int iax_send_url(iax_session *session, const char *url, int link);
/** Tells the peer a URL it sent has finished loading (HTML LDCOMPLETE). */
IAXKIT_API int iax_load_complete(iax_session *session);
/** Tells the peer to unlink its URL (HTML UNLINK). */
IAXKIT_API int iax_send_unlink(iax_session *session);
/** Refuses the peer's link URL (HTML LINKREJECT). */
IAXKIT_API int iax_send_link_reject(iax_session *session);
/** Sends a PING; the PONG that answers it updates the round trip and the
 * peer's statistics (iax_get_netstats) and comes out as IAX_EV_PONG. The
 * library already pings every call by itself every 10 s. */
IAXKIT_API int iax_send_ping(iax_session *session);
/** Sends a LAGRQ; the answer comes out as IAX_EV_LAGRP with the round trip
 * in its `ts`. */
IAXKIT_API int iax_lag_request(iax_session *session);
/** Sends DIAL with `number` (CALLED NUMBER) on the call, for a peer that
 * waits for digits to be dialled. `number` must not be null. */
IAXKIT_API int iax_dial(iax_session *session, const char *number);
/** Asks the peer whether `number` exists in its dial plan (DPREQ); the
 * answer comes out as IAX_EV_DPREP. `number` must not be null. */
IAXKIT_API int iax_dialplan_request(iax_session *session, const char *number);
/** Asks the peer to stop sending media (QUELCH), without music on hold. */
IAXKIT_API int iax_quelch(iax_session *session);
/** Lets the peer send media again (UNQUELCH). */
IAXKIT_API int iax_unquelch(iax_session *session);
/** QUELCH, asking for music on hold when `moh` is non-zero; -1 while the
 * peer has quelched this side. */
IAXKIT_API int iax_quelch_moh(iax_session *session, int moh);

/* ---- Statistics --------------------------------------------------------- */

/** Fills the round-trip estimate and both directions' statistics; -1 without
 * writing anything when `session` is not live. */
IAXKIT_API int iax_get_netstats(iax_session *session, int *rtt, iax_netstat *local,
                                iax_netstat *remote);

/** @name Address proof
 * A NEW can come from a forged source. Until the peer that opened a session
 * has proven that it receives at its address, by acknowledging one of our
 * frames or by showing a valid call token, the library sends it at most
 * three times the bytes it sent on the session: frames beyond that (voice,
 * keep-alives, later signalling) are withheld, not sent, and counted here.
 * The oldest frame the peer has not acknowledged (usually the ACCEPT) keeps
 * a third of that budget for its retransmissions. The first acknowledgement
 * lifts the limit for the rest of the session, and withheld reliable frames
 * then go out at once. Sessions this side opens (iax_call, iax_register) are
 * never limited.
 * @{ */
/** The address-proof figures of one session. The record may grow at its end
 * in later versions: pass its size to iax_get_amplification_stats, which
 * fills no more than that. */
struct iax_amplification_stats {
    uint64_t limited;            /**< 1 while the limit applies to the session, else 0 */
    uint64_t bytes_received;     /**< bytes the peer sent on the session while it applied */
    uint64_t bytes_sent;         /**< bytes sent to the peer while it applied */
    uint64_t withheld_datagrams; /**< datagrams not sent because they would have exceeded it */
    uint64_t withheld_bytes;     /**< the bytes of those datagrams */
};
typedef struct iax_amplification_stats
    iax_amplification_stats; /**< see struct iax_amplification_stats */
/** @} */

/** Copies the address-proof figures of `session` into `stats`, at most `size`
 * octets of them (sizeof(iax_amplification_stats) as the caller knows it).
 * The counts keep what happened before the peer proved its address.
 * Returns 0; -1 (see iax_errstr) without writing anything for a null
 * `stats` or when `session` is null or not live (destroyed, or hung up or
 * rejected by the application). */
IAXKIT_API int iax_get_amplification_stats(iax_session *session, iax_amplification_stats *stats,
                                           size_t size);

/* ---- Trunking ---------------------------------------------------------- */

/** @name Trunking
 * A peer configured to trunk sends the media of all its calls with us as
 * meta trunk frames: one datagram a tick instead of one mini frame per call.
 * Such datagrams are always taken in: each entry reaches its call exactly as
 * a mini frame of that call would. Sending trunk frames is off by default and
 * is switched on per peer address; nothing in the protocol negotiates it, so
 * both ends must be configured for it.
 *
 * Toward a peer trunking is enabled for, every call's voice that would go as
 * a mini frame is queued instead, and one timer per peer with queued entries
 * sends them every trunk interval, split over as many datagrams as the trunk
 * size requires; an entry too large for a datagram goes as a plain mini
 * frame. Full frames are never trunked: a media or signalling frame leaving
 * for a call (DTMF, a voice full frame, a control, a text...) first sends
 * that call's queued entries, so its frames keep their order; the protocol's
 * own IAX frames (acknowledgements, PING, LAGRQ and their answers) are in no
 * order with the media and leave the entries to their tick. A
 * QUELCH from the peer, a hang-up or reject (or the peer's), and the end of
 * the session drop the call's queued entries. iax_send_voice returns the
 * octets queued for an entry.
 *
 * Untimed entries: without IAX_TRUNK_TIMESTAMPS the entries carry no time of
 * their call, so the receiver gives every entry of a datagram the same media
 * time, the datagram's on its call's clock. One datagram must then carry at
 * most one frame of a call: the library sends a call's queued frame at once
 * when the next one comes before the tick, so use an interval no longer than
 * the calls' frame duration with flags 0. Received untimed entries get their
 * call's time from the offset between the trunk clock and the call's clock
 * that each call keeps, taken from its last voice full frame or timestamped
 * entry.
 * @{ */
#define IAX_TRUNK_TIMESTAMPS                                                                       \
    1 /**< every entry carries its call's timestamp (the default of iaxphone, and the safe form)   \
       */
/** @} */

/** Trunks every call's voice toward `peer` (an IPv4 or IPv6 socket address of
 * `len` octets; port and address are compared, v4-mapped IPv6 is IPv4) from
 * now on. `flags`: IAX_TRUNK_TIMESTAMPS, or 0 for untimed entries (see
 * above). Enabling a peer again changes its flags, sending what was queued
 * first. Returns 0; -1 (see iax_errstr) for a null or unusable address,
 * unknown flags, or when memory is short. */
IAXKIT_API int iax_trunk_enable(const struct sockaddr *peer, socklen_t len, int flags);
/** Stops trunking toward `peer`: what is queued is sent at once, and its calls
 * send mini frames again. Its figures (iax_get_trunk_stats) go with it; the
 * library's totals keep them. Returns 0, or -1 when trunking was not enabled
 * for that address. */
IAXKIT_API int iax_trunk_disable(const struct sockaddr *peer, socklen_t len);
/** How often a peer's queued entries are sent, in ms: 10 to 100, 20 by
 * default. Takes effect at each peer's next tick. Returns 0, or -1 for a
 * value out of range (the setting is unchanged). */
IAXKIT_API int iax_set_trunk_interval(int ms);
/** The largest trunk datagram, in octets of UDP payload: 1472 by default
 * (1452 toward IPv6 peers, which is also the most an IPv6 peer ever gets);
 * smaller values are allowed, down to 64. 0 restores the default. Returns 0,
 * or -1 for a value out of range (the setting is unchanged). */
IAXKIT_API int iax_set_trunk_mtu(int octets);

/** Trunk figures of one peer, or the library's totals over all peers. The
 * record may grow at its end in later versions: pass its size to
 * iax_get_trunk_stats, which fills no more than that. */
struct iax_trunk_stats {
    uint64_t datagrams_sent;       /**< trunk datagrams sent */
    uint64_t entries_sent;         /**< entries sent in them */
    uint64_t entries_sent_plain;   /**< entries too large for a datagram, sent as mini frames */
    uint64_t entries_dropped;      /**< queued entries dropped by quelch, hang-up or session end */
    uint64_t datagrams_received;   /**< trunk datagrams taken in */
    uint64_t entries_received;     /**< entries delivered to their calls */
    uint64_t entries_unknown_call; /**< dropped: no call of that number from that peer */
    uint64_t entries_no_format;    /**< dropped: the call had no voice full frame yet */
    uint64_t entries_no_memory;    /**< dropped: no event could be made */
    uint64_t datagrams_truncated;  /**< an entry ran past the end (those before it were kept) */
    uint64_t datagrams_short;      /**< dropped: shorter than the 8-octet meta header */
    uint64_t datagrams_not_trunk;  /**< dropped: a meta command other than trunk */
};
typedef struct iax_trunk_stats iax_trunk_stats; /**< see struct iax_trunk_stats */

/** Copies the trunk figures of `peer` (one trunking is enabled toward; what
 * it sent us is counted there too), or with a null `peer` the library's
 * totals over every peer since it started, into `stats`, at most `size`
 * octets of them (sizeof(iax_trunk_stats) as the caller knows it). Returns
 * 0, or -1 (see iax_errstr) for a null `stats` or a peer trunking is not
 * enabled toward. */
IAXKIT_API int iax_get_trunk_stats(const struct sockaddr *peer, socklen_t len,
                                   iax_trunk_stats *stats, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* IAXKIT_IAXKIT_H */
